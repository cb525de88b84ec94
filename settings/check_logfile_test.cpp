#include "settings/check_logfile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, ALogFileThatCannotBeAppendedToIsNamedWhenDebugIsOn) {
  const std::string missing = dir_.path() + "/missing/d.log";
  checkReport on = check(withChip("[LOG]\ndebug = 1\nlogfile = " + missing + "\n"));
  EXPECT_EQ(texts(on, severity::warning),
            std::vector<std::string>{"c.ini: warning: LOG.logfile " + missing +
                                     " cannot be opened for appending: no such file or "
                                     "directory: the daemon would run without a debug log"});
  EXPECT_TRUE(on.passes());
  struct stat st {};
  EXPECT_NE(stat(missing.c_str(), &st), 0);

  // A file that can be created, or one that is there, is fine, and the check creates nothing.
  const std::string fresh = dir_.path() + "/fresh.log";
  EXPECT_TRUE(
      texts(check(withChip("[LOG]\ndebug = 1\nlogfile = " + fresh + "\n")), severity::warning)
          .empty());
  EXPECT_NE(stat(fresh.c_str(), &st), 0) << "the check created the log";
  EXPECT_TRUE(
      texts(check(withChip("[LOG]\ndebug = 0\nlogfile = " + missing + "\n")), severity::warning)
          .empty());
}

}  // namespace
}  // namespace duskvale
