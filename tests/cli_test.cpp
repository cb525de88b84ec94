// End-to-end tests of the daemon's command line and configuration loading: the real
// executable, its standard output and standard error through pipes, its exit status.
//
// Which configuration file was loaded shows in what happens next: a file that does not exist
// names itself in "Failed loading config: open <path>: ...", and a file that loads but names
// no serial port stops at "Failed opening serial port: SERIAL.comport is empty".
#include <gtest/gtest.h>

#include "startup/version.h"
#include "tests/support/process.h"

namespace duskvale::testing {
namespace {

const char kNoSerialPort[] = "Failed opening serial port: SERIAL.comport is empty\n";
const char kLoads[] = "[SERIAL]\ncomport =\n";

struct outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

std::string usage() {
  return "Usage of " + builtExecutable("duskvale") +
         ":\n"
         "  -config string\n"
         "    \tpath to configuration file (default \"config.ini\")\n"
         "  -v\tprint version and exit\n"
         "  -version\n"
         "    \tprint version and exit\n";
}

class CliTest : public ::testing::Test {
 protected:
  outcome run(const std::vector<std::string>& args) {
    process p(builtExecutable("duskvale"), args, dir_.path());
    outcome o;
    o.out = p.allStdout();
    o.err = p.allStderr();
    o.status = p.wait();
    return o;
  }

  tempDir dir_;
};

TEST_F(CliTest, VersionPrintsTheBannerWithoutReadingTheConfiguration) {
  const std::string banner = std::string("Duskvale ") + DUSKVALE_VERSION + "\nbuild " +
                             DUSKVALE_GIT_REVISION + ", " + DUSKVALE_COMPILER + ", " +
                             DUSKVALE_TARGET_ARCH + "\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-v", "-config", "nosuch.ini"}, {"--version", "nosuch.ini"}, {"-v=true"}}) {
    outcome o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, banner);
  }
}

TEST_F(CliTest, UnusableAllowFromValuesAreNamed) {
  dir_.write("a.ini", "[SECURITY]\nallowfrom = localhost\nallowfrom = ::1\nallowfrom = 10.0.0.01\n");
  outcome o = run({"a.ini"});
  EXPECT_EQ(o.out,
            "Ignoring SECURITY.allowfrom, not an IP address: localhost\n"
            "Ignoring SECURITY.allowfrom, not an IP address: 10.0.0.01\n" +
                std::string(kNoSerialPort));
  EXPECT_EQ(o.status, 1);
}

TEST_F(CliTest, PositionalPathOverridesConfigOption) {
  dir_.write("a.ini", kLoads);
  outcome o = run({"-config", "a.ini", "b.ini"});
  EXPECT_EQ(o.out, "Failed loading config: open b.ini: no such file or directory\n");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
}

TEST_F(CliTest, ConfigOptionNamesTheFile) {
  dir_.write("a.ini", kLoads);
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-config", "a.ini"}, {"--config=a.ini"}, {"a.ini"}}) {
    outcome o = run(args);
    EXPECT_EQ(o.out, kNoSerialPort);
    EXPECT_EQ(o.status, 1);
  }
}

TEST_F(CliTest, WithoutArgumentsLoadsConfigIniOfTheWorkingDirectory) {
  outcome missing = run({});
  EXPECT_EQ(missing.out, "Failed loading config: open config.ini: no such file or directory\n");
  EXPECT_EQ(missing.status, 1);

  dir_.write("config.ini", kLoads);
  outcome present = run({});
  EXPECT_EQ(present.out, kNoSerialPort);
  EXPECT_EQ(present.status, 1);
}

TEST_F(CliTest, OptionsAfterThePositionalAreNotOptions) {
  outcome o = run({"b.ini", "-v"});
  EXPECT_EQ(o.out, "Failed loading config: open b.ini: no such file or directory\n");
  EXPECT_EQ(o.status, 1);
}

TEST_F(CliTest, ConfigurationThatCannotBeLoaded) {
  std::string missing = dir_.path() + "/nosuch.ini";
  std::string tooLong = dir_.write("long.ini", "[LOG]\n#" + std::string(65535, 'x') + "\n");
  struct {
    std::string path;
    std::string line;
  } cases[] = {
      {missing, "Failed loading config: open " + missing + ": no such file or directory"},
      {tooLong, "Failed loading config: read " + tooLong + ": line 2 is longer than 65535 bytes"},
      {dir_.path(), "Failed loading config: read " + dir_.path() + ": is a directory"},
  };
  for (const auto& c : cases) {
    outcome o = run({c.path});
    EXPECT_EQ(o.out, c.line + "\n");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(CliTest, CommandLineFaultsPrintTheUsageAndEndWithStatus2) {
  struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    outcome o = run(c.args);
    EXPECT_EQ(o.err, c.line + "\n" + usage());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 2);
  }
}

TEST_F(CliTest, HelpPrintsTheUsageAndSucceeds) {
  for (const char* h : {"-h", "-help", "--help"}) {
    outcome o = run({h});
    EXPECT_EQ(o.err, usage());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
  }
}

}  // namespace
}  // namespace duskvale::testing
