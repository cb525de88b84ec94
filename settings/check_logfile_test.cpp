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

// A file that a packaged unit reads: the unit makes its log directory at start, so a missing
// one is no fault; a log anywhere else is one the unit could not write.
TEST_F(ConfigCheckTest, TheUnitsLogDirectoryIsMadeAtStartAndIsTheOnlyPlace) {
  const serviceLayout layout = testLayout();
  const std::string logs = layout.logsRoot + "/duskvale/chip2";
  const std::string runtime = layout.runtimeRoot + "/duskvale-chip2";
  auto warnings = [&](const std::string& logfile) {
    const std::string file =
        unitFile("chip2.ini", withChip("[LOG]\ndebug = 1\nlogfile = " + logfile + "\n"));
    const checkReport r = checkConfig(file, layout);
    EXPECT_TRUE(r.passes()) << all(r);
    std::vector<std::string> out;
    for (const std::string& w : texts(r, severity::warning)) out.push_back(w.substr(file.size()));
    return out;
  };
  EXPECT_EQ(warnings(logs + "/Duskvale.log"), std::vector<std::string>{});
  EXPECT_EQ(warnings(runtime + "/debug.log"), std::vector<std::string>{});
  EXPECT_EQ(
      warnings(logs + "/sub/Duskvale.log"),
      std::vector<std::string>{": warning: LOG.logfile " + logs +
                               "/sub/Duskvale.log cannot be opened for appending: no such "
                               "file or directory: the daemon would run without a debug log"});
  const std::string outside = layout.logsRoot + "/duskvale/Duskvale.log";
  EXPECT_EQ(warnings(outside),
            std::vector<std::string>{": warning: LOG.logfile " + outside + " is outside " + logs +
                                     "/, where duskvale@chip2.service may write its debug log: "
                                     "the service would run without one"});
  struct stat st {};
  EXPECT_NE(stat(logs.c_str(), &st), 0) << "the check made the log directory";

  // The settings in effect name the unit and its directories.
  const checkReport r = checkConfig(unitFile("chip2.ini", withChip("")), layout);
  EXPECT_EQ(texts(r, severity::setting).back(),
            "Service: duskvale@chip2.service reads this file; its log directory " + logs +
                " and runtime directory " + runtime + " are made when it starts");
  // A file of the same content elsewhere is no unit's: its missing directory is a fault.
  EXPECT_EQ(texts(check(withChip("[LOG]\ndebug = 1\nlogfile = " + logs + "/Duskvale.log\n")),
                  severity::warning)
                .size(),
            1u);
}

}  // namespace
}  // namespace duskvale
