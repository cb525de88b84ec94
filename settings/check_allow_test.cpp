/*
 * Feeds small configurations with SECURITY.allowfrom values through the configuration check and
 * compares the reported line and the closing flag, which is true where only a warning is expected
 * and false where an error is.
 */
#include "settings/check_allow.h"

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, AllowListValuesTheDaemonCannotUseAreNamed) {
  expectLines({
      {"allowfrom a host name", "[SECURITY]\nallowfrom = localhost\nallowfrom = ::1\n",
       "c.ini:4: warning: SECURITY.allowfrom = \"localhost\" is not an IP address or subnet (no "
       "names, leading zeros or zones): ignored",
       true},
      {"allowfrom subnet with host bits", "[SECURITY]\nallowfrom = 192.168.1.7/24\n",
       "c.ini:4: warning: SECURITY.allowfrom = \"192.168.1.7/24\" has host bits set below its "
       "prefix: taken as 192.168.1.0/24",
       true},
      {"allowfrom prefix out of range", "[SECURITY]\nallowfrom = fd00::/129\nallowfrom = ::1\n",
       "c.ini:4: warning: SECURITY.allowfrom = \"fd00::/129\": the prefix length is no number "
       "from 0 to 128: ignored",
       true},
      {"allowfrom IPv4 prefix out of range", "[SECURITY]\nallowfrom = 10.0.0.0/33\n",
       "c.ini: error: No usable SECURITY.allowfrom address: every host is refused", false},
      {"allowfrom none usable", "[SECURITY]\nallowfrom = board.local\n",
       "c.ini: error: No usable SECURITY.allowfrom address: every host is refused", false},
  });
}

}  // namespace
}  // namespace duskvale
