// End-to-end tests of the daemon's command line and configuration loading: the real
// executable, its standard output and standard error through pipes, its exit status.
//
// Which configuration file was loaded shows in what happens next: a file that does not exist
// names itself in "Failed loading config: open <path>: ...", and a file that loads but names
// no serial port stops at "Failed opening serial port: SERIAL.comport is empty".
#include <gtest/gtest.h>

#include "startup/version.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace duskvale::testing {
namespace {

// After a serial port that cannot be opened, the line that points at -check.
const std::string kHint =
    "Hint: -check before the configuration file shows the settings in effect and the likely "
    "mistakes\n";
const std::string kNoSerialPort = "Failed opening serial port: SERIAL.comport is empty\n" + kHint;
const char kLoads[] = "[SERIAL]\ncomport =\n";

struct outcome {
  std::optional<int> status;
  std::string out;
  std::string err;
};

std::string usage() {
  return "Usage of " + builtExecutable("duskvale") +
         ":\n"
         "  -check\n"
         "    \tcheck the configuration, print the settings in effect and exit\n"
         "  -config string\n"
         "    \tpath to configuration file (default \"config.ini\")\n"
         "  -v\tprint version and exit\n"
         "  -version\n"
         "    \tprint version and exit\n"
         "  file\n"
         "    \tconfiguration file, the first argument that is no option; overrides -config\n";
}

class CliTest : public ::testing::Test {
 protected:
  outcome run(const std::vector<std::string>& args) {
    return runProgram(builtExecutable("duskvale"), args);
  }
  outcome runProgram(const std::string& program, const std::vector<std::string>& args) {
    process p(program, args, dir_.path());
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

// What -check warns about, the daemon says at start in the same words, and starts all the same.
TEST_F(CliTest, UnusableAllowFromValuesAreNamed) {
  dir_.write("a.ini",
             "[SECURITY]\nallowfrom = localhost\nallowfrom = ::1\nallowfrom = 10.0.0.01\n"
             "allowfrom = 10.0.0.0/33\n");
  outcome o = run({"a.ini"});
  EXPECT_EQ(o.out,
            "a.ini:2: warning: SECURITY.allowfrom = \"localhost\" is not an IP address or subnet "
            "(no names, leading zeros or zones): ignored\n"
            "a.ini:4: warning: SECURITY.allowfrom = \"10.0.0.01\" is not an IP address or subnet "
            "(no names, leading zeros or zones): ignored\n"
            "a.ini:5: warning: SECURITY.allowfrom = \"10.0.0.0/33\": the prefix length is no "
            "number from 0 to 32: ignored\n" +
                std::string(kNoSerialPort));
  EXPECT_EQ(o.status, 1);
  outcome check = run({"-check", "a.ini"});
  for (size_t at = 0, line; (line = o.out.find('\n', at)) != std::string::npos; at = line + 1) {
    const std::string said = o.out.substr(at, line + 1 - at);
    if (said.find(": warning: ") == std::string::npos) continue;
    EXPECT_NE(check.out.find(said), std::string::npos) << said << "-check said:\n" << check.out;
  }
}

// Under a service manager that connects standard output to the journal, each line carries
// its priority; the same variable with another stream leaves the texts as they are.
TEST_F(CliTest, LinesToTheJournalCarryTheirPriority) {
  // The shell that becomes the daemon is this machine's own, which a user-mode emulator for
  // the board's build cannot start.
  if (underEmulation()) GTEST_SKIP() << "a host shell cannot run under the board's emulator";
  dir_.write("a.ini", "[SECURITY]\nallowfrom = localhost\n");
  // The shell names its own standard output in the variable, as systemd does, then becomes
  // the daemon.
  const std::string asJournal =
      "exec 3>&1; JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/3) exec \"$0\" \"$@\"";
  outcome o = runProgram("/bin/sh", {"-c", asJournal, builtExecutable("duskvale"), "a.ini"});
  const std::string warning =
      "a.ini:2: warning: SECURITY.allowfrom = \"localhost\" is not an IP address or subnet (no "
      "names, leading zeros or zones): ignored\n";
  EXPECT_EQ(o.out,
            "<4>" + warning +
                "<3>No usable SECURITY.allowfrom address: every host is refused\n"
                "<3>Failed opening serial port: SERIAL.comport is empty\n"
                "<6>" + kHint);
  EXPECT_EQ(o.status, 1);

  const std::string elsewhere =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec "
      "\"$0\" \"$@\"";
  outcome plain = runProgram("/bin/sh", {"-c", elsewhere, builtExecutable("duskvale"), "a.ini"});
  EXPECT_EQ(plain.out,
            warning + "No usable SECURITY.allowfrom address: every host is refused\n" +
                std::string(kNoSerialPort));
}

// -check prints the settings and the likely mistakes and says by its status whether the daemon
// would start; it starts nothing itself.
TEST_F(CliTest, CheckReportsAndEndsWithTheVerdict) {
  ptyPair chip;
  dir_.write("good.ini",
             "[SERIAL]\ncomport = " + chip.slavePath() + "\n[DUSKVALE]\nudpport1 = 0\n");
  outcome good = run({"-check", "good.ini"});
  EXPECT_EQ(good.status, 0) << good.out;
  EXPECT_EQ(good.out, "SERIAL.comport = " + chip.slavePath() +
                          "\nLOG.debug = 0\nLOG.logfile = /var/log/Duskvale.log\n"
                          "SECURITY.allowfrom = (none: every host is accepted)\n"
                          "DUSKVALE.udpport1 = 0\nDUSKVALE.udpport2 = 2461\n"
                          "DUSKVALE.udpport3 = 2462\n"
                          "DUSKVALE.bindaddress = (every local address)\n"
                          "DUSKVALE.rtpriority = 20 (SCHED_RR)\n"
                          "good.ini:4: warning: DUSKVALE.udpport1 = 0: the system would pick a "
                          "free port at random, which no host knows\n");
  EXPECT_EQ(good.err, "");
  EXPECT_TRUE(chip.drain(std::chrono::milliseconds(100)).empty()) << "the check wrote to the chip";

  dir_.write("bad.ini", "[SERIAL]\ncomport = /dev/ttyUSB0 # the chip\n");
  outcome bad = run({"--config=bad.ini", "-check"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("bad.ini: error: SERIAL.comport /dev/ttyUSB0 # the chip: no such file "
                         "or directory: the daemon would not start\n"),
            std::string::npos)
      << bad.out;

  outcome missing = run({"-check", "nosuch.ini"});
  EXPECT_EQ(missing.out, "Failed loading config: open nosuch.ini: no such file or directory\n");
  EXPECT_EQ(missing.status, 1);
}

// A channel that could never be served fails the check, though the daemon starts, serves the
// other channels and says the same line at start.
TEST_F(CliTest, CheckFailsWhenAChannelCouldNeverBeServed) {
  ptyPair chip;
  dir_.write("two.ini", "[SERIAL]\ncomport = " + chip.slavePath() +
                            "\n[DUSKVALE]\nudpport3 = 2461\nudpport1 = 99999\n");
  const std::string lines =
      "two.ini:5: error: DUSKVALE.udpport1 = 99999 is no UDP port (1 to 65535): channel 0 would "
      "never be served\n"
      "two.ini:4: error: DUSKVALE.udpport3 = 2461 is DUSKVALE.udpport2 too: channel 1 or channel "
      "2 would never be served\n";
  outcome check = run({"-check", "two.ini"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_NE(check.out.find(lines), std::string::npos) << check.out;

  dir_.write("start.ini", "[DUSKVALE]\nudpport3 = 2461\nudpport1 = 99999\n");
  outcome start = run({"start.ini"});
  EXPECT_EQ(start.out, "start.ini:3: error: DUSKVALE.udpport1 = 99999 is no UDP port (1 to "
                       "65535): channel 0 would never be served\n"
                       "start.ini:2: error: DUSKVALE.udpport3 = 2461 is DUSKVALE.udpport2 too: "
                       "channel 1 or channel 2 would never be served\n" +
                           std::string(kNoSerialPort));
}

// Odd files through the daemon and through -check: a line or an error for each, never a crash
// (a sanitizer's report would be on standard error).
TEST_F(CliTest, OddFilesThroughTheDaemonAndTheCheck) {
  struct {
    const char* name;
    std::string content;
    std::string daemonSays;
  } cases[] = {
      // The path ends at the NUL byte for the system: "/dev/".
      // The path ends at the NUL byte for the system: "/dev/". Control bytes are shown as \xNN,
      // in -check's warnings (which the daemon prints at start) and in the path of the error.
      {"NUL bytes", std::string("[SERIAL]\ncomport = /dev/\0x\n[LOG]\nde\0bug=1\n", 42),
       "FILE:2: warning: the value of SERIAL.comport holds a NUL byte, \"/dev/\\x00x\": the "
       "system takes only what comes before it\n"
       "FILE:4: warning: unknown key LOG.de\\x00bug (nearest: LOG.debug): ignored\n"
       "Failed opening serial port: /dev/\\x00x: is a directory\n" +
           kHint},
      {"long line", "[LOG]\n#" + std::string(70000, 'x') + "\n", ""},
      {"CRLF", "[SERIAL]\r\ncomport =\r\n[LOG]\r\ndebug = 0\r\n", kNoSerialPort},
      {"byte-order mark", "\xEF\xBB\xBF[SERIAL]\ncomport = /dev/x\n",
       "FILE:1: warning: the file begins with a byte-order mark, which is read as part of this "
       "line: save it without one\n"
       "FILE:1: warning: neither a section, a key nor a comment: ignored\n"
       "FILE:2: warning: key comport outside any section: ignored (it belongs in [SERIAL])\n" +
           kNoSerialPort},
      {"no final newline", "[SERIAL]\ncomport =", kNoSerialPort},
      {"escape sequence", "[SERIAL]\ncomport = /dev/\x1b[2J\n",
       "Failed opening serial port: /dev/\\x1b[2J: no such file or directory\n" + kHint},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.write("odd.ini", c.content);
    outcome daemon = run({path});
    EXPECT_EQ(daemon.status, 1) << c.name;
    EXPECT_EQ(daemon.err, "") << c.name;
    if (!c.daemonSays.empty()) {
      std::string says = c.daemonSays;
      for (size_t at; (at = says.find("FILE")) != std::string::npos;) says.replace(at, 4, path);
      EXPECT_EQ(daemon.out, says) << c.name;
    }
    outcome check = run({"-check", path});
    EXPECT_EQ(check.status, 1) << c.name << "\n" << check.out;
    EXPECT_EQ(check.err, "") << c.name;
    EXPECT_EQ(check.out.find('\x1b'), std::string::npos) << c.name;
    EXPECT_EQ(check.out.find('\0'), std::string::npos) << c.name;
  }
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
