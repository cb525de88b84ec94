/*
 * Runs tables of argument lists through parseArgs and compares what comes back: an accepted line
 * leaves the exit status unset, a fault gives 2 with its line ahead of the usage listing, and help
 * gives 0 with the listing alone. The listing and the banner are compared as text too. parseArgs
 * returns its diagnostics instead of printing them or ending the process, so every row can run in
 * one test program.
 */
#include "startup/args.h"

#include <gtest/gtest.h>

#include "startup/version.h"

namespace duskvale {
namespace {

// Written out by hand instead of built from the option table, so a change to an option or its help
// has to be made here as well. It names ./duskvale, which the tests must therefore pass as the
// program. "  -v" is 4 characters long and keeps its help on the same line after a tab; "  -check"
// is 8 and puts it on the next.
const char kUsage[] =
    "Usage of ./duskvale:\n"
    "  -check\n"
    "    \tcheck the configuration, print the settings in effect and exit\n"
    "  -config string\n"
    "    \tpath to configuration file (default \"config.ini\")\n"
    "  -v\tprint version and exit\n"
    "  -version\n"
    "    \tprint version and exit\n"
    "  file\n"
    "    \tconfiguration file, the first argument that is no option; overrides -config\n";

// Names the failing row, since all rows of a table share the same EXPECT lines. The brackets keep
// an empty argument visible: {"-config", ""} reads "[-config] [] ".
std::string argsText(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// Rows with the version on expect an empty path, because parseArgs clears it even when a file was
// named. For {"-config", "a.ini", "b.ini"} the option takes a.ini, the walk stops at b.ini, and
// that positional then replaces the path. Repeats of one switch overwrite each other, while -v and
// -version are kept apart and either one is enough.
TEST(ParseArgsTest, AcceptedCommandLines) {
  struct {
    std::vector<std::string> args;
    std::string configPath;
    bool version;
  } cases[] = {
      {{}, "config.ini", false},
      {{"-config", "a.ini"}, "a.ini", false},
      {{"-config=a.ini"}, "a.ini", false},
      {{"--config", "a.ini"}, "a.ini", false},
      {{"--config=a.ini"}, "a.ini", false},
      {{"-config=a=b.ini"}, "a=b.ini", false},
      {{"-config="}, "", false},
      {{"-config", "-v"}, "-v", false},  // a value is taken whatever it looks like
      {{"-config", "a.ini", "-config", "c.ini"}, "c.ini", false},
      {{"-config", "a.ini", "b.ini"}, "b.ini", false},
      {{"b.ini", "-v"}, "b.ini", false},  // no options after the first positional
      {{"b.ini", "c.ini"}, "b.ini", false},
      {{"b.ini", "-x"}, "b.ini", false},
      {{""}, "", false},
      {{"--", "-v"}, "-v", false},
      {{"--", "--"}, "--", false},
      {{"-config", "a.ini", "--", "b.ini"}, "b.ini", false},
      {{"-", "-v"}, "-", false},
      {{"-v"}, "", true},
      {{"--v"}, "", true},
      {{"-version"}, "", true},
      {{"--version"}, "", true},
      {{"-v", "nosuch.ini"}, "", true},
      {{"-v", "false"}, "", true},  // a switch never takes the next argument
      {{"-v=1"}, "", true},
      {{"-v=t"}, "", true},
      {{"-v=T"}, "", true},
      {{"-v=true"}, "", true},
      {{"-v=TRUE"}, "", true},
      {{"-version=True"}, "", true},
      {{"-v=0"}, "config.ini", false},
      {{"-v=f"}, "config.ini", false},
      {{"-v=F"}, "config.ini", false},
      {{"-v=false"}, "config.ini", false},
      {{"-v=FALSE"}, "config.ini", false},
      {{"-version=False", "b.ini"}, "b.ini", false},
      {{"-v=false", "-v"}, "", true},
      {{"-v", "-v=false"}, "config.ini", false},
      {{"-v", "-version=false"}, "", true},  // either switch on asks for the version
  };
  for (const auto& c : cases) {
    argsResult r = parseArgs("./duskvale", c.args);
    // Prints the diagnostics as well, so that a row refused by mistake shows its fault line.
    EXPECT_EQ(r.exitStatus, std::nullopt) << argsText(c.args) << r.diagnostics;
    EXPECT_EQ(r.diagnostics, "") << argsText(c.args);
    EXPECT_EQ(r.cmd.configPath, c.configPath) << argsText(c.args);
    EXPECT_EQ(r.cmd.version, c.version) << argsText(c.args);
  }
}

// The expected `check` is the value left after the version has overruled it. {"-v", "b.ini",
// "-check"} is accepted although -check follows the file, because the search for a misplaced check
// is skipped once the version is asked for.
TEST(ParseArgsTest, CheckIsASwitchThatKeepsTheConfigurationPath) {
  struct {
    std::vector<std::string> args;
    std::string configPath;
    bool check;
  } cases[] = {
      {{"-check"}, "config.ini", true},      {{"--check", "-config", "a.ini"}, "a.ini", true},
      {{"-check", "b.ini"}, "b.ini", true},  {{"-check=false", "b.ini"}, "b.ini", false},
      {{"-check", "-v"}, "", false},          // the version wins: nothing is read
      {{"-v", "b.ini", "-check"}, "", false},
      {{"--", "b.ini", "-check"}, "b.ini", false},  // "--" said that the rest is no option
      {{"b.ini", "-checks"}, "b.ini", false},       // no form of -check: ignored
  };
  for (const auto& c : cases) {
    argsResult r = parseArgs("./duskvale", c.args);
    EXPECT_EQ(r.exitStatus, std::nullopt) << argsText(c.args) << r.diagnostics;
    EXPECT_EQ(r.cmd.configPath, c.configPath) << argsText(c.args);
    EXPECT_EQ(r.cmd.check, c.check) << argsText(c.args);
  }
  argsResult bad = parseArgs("./duskvale", {"-check=maybe"});
  EXPECT_EQ(bad.exitStatus, 2);
  // Only the text before the first newline is compared here; the usage listing follows it.
  EXPECT_EQ(bad.diagnostics.substr(0, bad.diagnostics.find('\n')),
            "invalid boolean value \"maybe\" for -check: parse error");
}

// The first fault ends the walk, so {"-x", "-h"} is an error and not a call for help, and a fault
// counts even after -v. Most lines name the option with one dash and without its value, so --x=1
// is reported as -x; bad syntax and a misplaced check quote the argument as typed. In the row with
// control bytes, the newline has a short escape, while byte 0x1b is spelled from its two hex
// digits.
TEST(ParseArgsTest, FaultsEndWithStatus2AndTheUsage) {
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-configx"}, "flag provided but not defined: -configx"},
      {{"-V"}, "flag provided but not defined: -V"},
      {{"-v", "-x", "b.ini"}, "flag provided but not defined: -x"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-v", "--config"}, "flag needs an argument: -config"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-v=yes"}, "invalid boolean value \"yes\" for -v: parse error"},
      {{"--version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"-v=a\"b\\c\n\x1b"}, "invalid boolean value \"a\\\"b\\\\c\\n\\x1b\" for -v: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-config", "a.ini", "---"}, "bad flag syntax: ---"},
      // After the first positional the options have ended: a check asked for there would be a
      // daemon started instead.
      {{"b.ini", "-check"},
       "flag -check given after the configuration file b.ini: options come first (-check b.ini)"},
      {{"-config", "a.ini", "b.ini", "c.ini", "--check=false"},
       "flag --check=false given after the configuration file b.ini: options come first "
       "(--check=false b.ini)"},
  };
  for (const auto& c : cases) {
    argsResult r = parseArgs("./duskvale", c.args);
    EXPECT_EQ(r.exitStatus, 2) << argsText(c.args);
    EXPECT_EQ(r.diagnostics, c.line + "\n" + kUsage) << argsText(c.args);
  }
}

// Help ends the walk where it stands and is answered before faults and the version: in {"-v",
// "-help", "-x"} the unknown -x is never reached. A value, as in -h=1, is ignored.
TEST(ParseArgsTest, HelpPrintsTheUsageOnlyAndSucceeds) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-h"},
                                             {"-help"},
                                             {"--help"},
                                             {"--h"},
                                             {"-h=1"},
                                             {"-config", "a.ini", "-h"},
                                             {"-v", "-help", "-x"}}) {
    argsResult r = parseArgs("./duskvale", args);
    EXPECT_EQ(r.exitStatus, 0) << argsText(args);
    EXPECT_EQ(r.diagnostics, kUsage) << argsText(args);
  }
}

TEST(UsageTextTest, NamesTheProgramAsInvoked) {
  EXPECT_EQ(usageText("./duskvale"), kUsage);
  // 27 is the length of the whole first line without its newline: 9 for "Usage of ", 17 for the
  // path and 1 for the colon.
  EXPECT_EQ(usageText("/usr/bin/duskvale").substr(0, 27), "Usage of /usr/bin/duskvale:");
}

TEST(VersionBannerTest, NameWithVersionThenBuild) {
  std::string banner = versionBanner();
  size_t nl = banner.find('\n');
  // Has to stop the test: with no newline found, nl + 1 would wrap to 0 and the build line would
  // be compared with the whole banner.
  ASSERT_NE(nl, std::string::npos) << banner;
  // An empty version would pass the comparison below, as it would be missing on both sides.
  EXPECT_FALSE(std::string(DUSKVALE_VERSION).empty());
  EXPECT_EQ(banner.substr(0, nl), std::string("Duskvale ") + DUSKVALE_VERSION);
  // Takes everything after the first newline, so a newline at the end of the banner would fail
  // here.
  EXPECT_EQ(banner.substr(nl + 1), std::string("build ") + DUSKVALE_GIT_REVISION + ", " +
                                       DUSKVALE_COMPILER + ", " + DUSKVALE_TARGET_ARCH);
}

}  // namespace
}  // namespace duskvale
