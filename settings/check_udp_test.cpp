/*
 * Tests the port and bind address checks through the whole configuration check, from a file's text
 * to the lines reported. The first two tests use a file that no packaged unit reads; the last
 * places one where duskvale.service reads it, which brings in the limit on privileged ports.
 */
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
       "c.ini:4: error: DUSKVALE.udpport3 = 70000 is no UDP port (1 to 65535): channel 2 would "
       "never be served",
       false},
      {"negative port, the line in effect named", "[DUSKVALE]\nudpport1 = 7\nudpport1 = -1\n",
       "c.ini:5: error: DUSKVALE.udpport1 = -1 is no UDP port (1 to 65535): channel 0 would "
       "never be served",
       false},
      {"no port servable", "[DUSKVALE]\nudpport1 = -1\nudpport2 = 65536\nudpport3 = 99999\n",
       "c.ini: error: no UDP port could be served: the daemon would not start", false},
      {"two channels on one port", "[DUSKVALE]\nudpport2 = 2460\n",
       "c.ini:4: error: DUSKVALE.udpport2 = 2460 is DUSKVALE.udpport1 too: channel 0 or channel 1 "
       "would never be served",
       false},
      {"a default port taken by an earlier channel's line", "[DUSKVALE]\nudpport1 = 2462\n",
       "c.ini:4: error: DUSKVALE.udpport3 = 2462 is DUSKVALE.udpport1 too: channel 0 or channel 2 "
       "would never be served",
       false},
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

// Only the value in effect counts: a port set right on a later line leaves no error, and a
// port below 1024 is fine for whoever may bind it (no packaged unit reads this file).
TEST_F(ConfigCheckTest, APortPutRightLaterOrBelow1024OutsideTheUnitsPasses) {
  // The first two files set a bad value and then a good one for the same key: out of range, then
  // 2463; equal to udpport1's default, then 2461. The third sets port 80 once, which passes
  // because the limit is applied only when a unit is given.
  for (const std::string rest :
       {"[DUSKVALE]\nudpport3 = 70000\nudpport3 = 2463\n",
        "[DUSKVALE]\nudpport2 = 2460\nudpport2 = 2461\n", "[DUSKVALE]\nudpport1 = 80\n"}) {
    const checkReport r = check(withChip(rest));
    EXPECT_TRUE(r.passes()) << rest << all(r);
    EXPECT_TRUE(texts(r, severity::unserved).empty()) << rest << all(r);
  }
}

// The units' user has no privilege: a port below the system's first unprivileged one is never
// served by the unit that reads the file.
TEST_F(ConfigCheckTest, APrivilegedPortIsAnErrorForTheUnitThatReadsTheFile) {
  const serviceLayout layout = testLayout();
  // The name config.ini matters: unitReading maps it to duskvale.service, while another plain name
  // would give an instance and so another unit in the message.
  const std::string file = unitFile("config.ini", withChip("[DUSKVALE]\nudpport2 = 80\n"));
  const checkReport r = checkConfig(file, layout);
  EXPECT_EQ(
      texts(r, severity::unserved),
      std::vector<std::string>{file + ":4: error: DUSKVALE.udpport2 = 80 is below 1024, the first "
                                      "port duskvale.service may bind without privileges: channel "
                                      "1 would never be served"})
      << all(r);
  EXPECT_FALSE(r.passes());
  serviceLayout lowered = layout;
  // The limit is the first port allowed, so port 80 with a limit of 80 is the boundary case: 80 <
  // 80 is false and the file passes.
  lowered.unprivilegedPortStart = 80;
  EXPECT_TRUE(checkConfig(file, lowered).passes());
}

}  // namespace
}  // namespace duskvale
