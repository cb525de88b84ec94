#include "settings/check_udp.h"

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, PortsAndTheBindAddressNameWhatWouldGoUnserved) {
  expectLines({
      {"port no number", "[DUSKVALE]\nudpport1 = 3460 # first\n",
       "c.ini:4: warning: DUSKVALE.udpport1 = \"3460 # first\" is not a decimal number: ignored, "
       "the port stays as it was",
       true},
      {"port 0", "[DUSKVALE]\nudpport1 = 0\n",
       "c.ini:4: warning: DUSKVALE.udpport1 = 0: the system would pick a free port at random, "
       "which no host knows",
       true},
      {"port out of range", "[DUSKVALE]\nudpport3 = 70000\n",
       "c.ini:4: warning: DUSKVALE.udpport3 = 70000 is no UDP port (1 to 65535): its channel would "
       "not be served",
       true},
      {"no port servable", "[DUSKVALE]\nudpport1 = -1\nudpport2 = 65536\nudpport3 = 99999\n",
       "c.ini: error: no UDP port could be served: the daemon would not start", false},
      {"two channels on one port", "[DUSKVALE]\nudpport2 = 2460\n",
       "c.ini: warning: DUSKVALE.udpport2 = 2460 is taken by another channel: channel 1 would not "
       "be served",
       true},
      {"bind address no address", "[DUSKVALE]\nbindaddress = eth0\n",
       "c.ini: error: DUSKVALE.bindaddress \"eth0\" is not an IP address: the daemon would not "
       "start",
       false},
      {"bind address not of this machine", "[DUSKVALE]\nbindaddress = 192.0.2.77\n",
       "c.ini: error: DUSKVALE.bindaddress 192.0.2.77 is no address of this machine now: no "
       "port could be served until it is",
       false},
  });
}

}  // namespace
}  // namespace duskvale
