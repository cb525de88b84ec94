/*
 * Feeds small configuration texts to the check and compares the exact warnings, so rewording a
 * message means changing it here too.
 */
#include "settings/check_values.h"

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, AValueTheReaderWouldSkipIsNamedByItsLine) {
  expectLines({
      {"debug yes", "[LOG]\ndebug = yes\n",
       "c.ini:4: warning: LOG.debug = \"yes\": only 1 turns the debug log on, anything else turns "
       "it off",
       true},
      {"rtpriority above the interrupt threads", "[DUSKVALE]\nrtpriority = 50\n",
       "c.ini:4: warning: DUSKVALE.rtpriority = \"50\" is not a whole number from 0 to 49 (50 and "
       "above would hold up the kernel's interrupt threads): ignored, the priority stays as it was",
       true},
      {"maxsize with a unit", "[LOG]\nmaxsize = 64M\n",
       "c.ini:4: warning: LOG.maxsize = \"64M\" is not a whole number of MiB from 0 (no bound) to "
       "1048576: ignored, the bound stays as it was",
       true},
      {"rtpriority no number", "[DUSKVALE]\nrtpriority = high\n",
       "c.ini:4: warning: DUSKVALE.rtpriority = \"high\" is not a whole number from 0 to 49 (50 "
       "and above would hold up the kernel's interrupt threads): ignored, the priority stays as "
       "it was",
       true},
  });
}

}  // namespace
}  // namespace duskvale
