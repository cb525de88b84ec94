/*
 * Tests the nearest-name search twice: directly, on misspelt and shortened words, and through the
 * whole configuration check, where the name found appears in the warning's text.
 */
#include "settings/check_keys.h"

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST(NearestTest, NamesTheClosestKnownKeyAndSection) {
  EXPECT_EQ(nearestKey("udpprot1"), "DUSKVALE.udpport1");
  // A shortened word costs one insertion for each missing letter: 4 here, against 5 for turning it
  // into "debug".
  EXPECT_EQ(nearestKey("allow"), "SECURITY.allowfrom");
  EXPECT_EQ(nearestKey("com"), "SERIAL.comport");
  EXPECT_EQ(nearestKey("logifle"), "LOG.logfile");
  EXPECT_EQ(nearestSection("SERIALS"), "SERIAL");
  EXPECT_EQ(nearestSection("SECURTY"), "SECURITY");
}

TEST_F(ConfigCheckTest, UnknownKeysAndSectionsNameTheNearestKnownOne) {
  expectLines({
      {"rtpriority misspelt", "[DUSKVALE]\nrtprio = 10\n",
       "c.ini:4: warning: unknown key DUSKVALE.rtprio (nearest: DUSKVALE.rtpriority): ignored",
       true},
      {"unknown key", "[DUSKVALE]\nudpprot2 = 5\n",
       "c.ini:4: warning: unknown key DUSKVALE.udpprot2 (nearest: DUSKVALE.udpport2): ignored",
       true},
      {"key in the wrong section", "[LOG]\ncomport = /dev/x\n",
       "c.ini:4: warning: key comport belongs in [SERIAL], not [LOG]: ignored", true},
      {"unknown section", "[SERIALS]\ncomport = /dev/x\n",
       "c.ini:3: warning: unknown section [SERIALS] (nearest: [SERIAL]): its keys are ignored",
       true},
  });
}

}  // namespace
}  // namespace duskvale
