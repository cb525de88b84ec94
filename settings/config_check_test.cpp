#include "settings/config_check.h"

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/info.h"
#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, PrintsTheSettingsInEffectAndPassesAGoodFile) {
  checkReport r = check(
      withChip("[LOG]\ndebug = 0\n[SECURITY]\nallowfrom = 192.0.2.10\nallowfrom = ::ffff:10.0.0.1\n"
               "allowfrom = 2001:db8::10\nallowfrom = 192.168.1.0/24\nallowfrom = fd00::/8\n"
               "[DUSKVALE]\nudpport2 = 3000\nbindaddress = 127.0.0.1\n"));
  EXPECT_EQ(texts(r, severity::setting),
            (std::vector<std::string>{
                "SERIAL.comport = " + chip_.slavePath(), "LOG.debug = 0",
                "LOG.logfile = /var/log/Duskvale.log", "SECURITY.allowfrom = 192.0.2.10",
                "SECURITY.allowfrom = 10.0.0.1", "SECURITY.allowfrom = 2001:db8::10",
                "SECURITY.allowfrom = 192.168.1.0/24", "SECURITY.allowfrom = fd00::/8",
                "DUSKVALE.udpport1 = 2460", "DUSKVALE.udpport2 = 3000", "DUSKVALE.udpport3 = 2462",
                "DUSKVALE.bindaddress = 127.0.0.1", "DUSKVALE.rtpriority = 20 (SCHED_RR)"}));
  EXPECT_TRUE(r.passes()) << all(r);
  EXPECT_EQ(r.lines.size(), 13u) << all(r);

  checkReport open = check(withChip(""));
  EXPECT_EQ(texts(open, severity::setting)[3],
            "SECURITY.allowfrom = (none: every host is accepted)");
  EXPECT_EQ(texts(open, severity::setting)[7], "DUSKVALE.bindaddress = (every local address)");
  EXPECT_EQ(texts(check(withChip("[DUSKVALE]\nrtpriority = 0\n")), severity::setting).back(),
            "DUSKVALE.rtpriority = 0 (normal priority)");
}

// Each line the daemon's reader skips names its line and what the daemon makes of it.
TEST_F(ConfigCheckTest, LinesTheReaderSkipsAreNamed) {
  expectLines({
      {"comment after a port", "[DUSKVALE]\nudpport1 = 3460 # first\n",
       "c.ini:4: warning: the value of DUSKVALE.udpport1 holds a comment, \"3460 # first\": "
       "everything after \"=\" is the value; put comments on lines of their own",
       true},
      {"section line with a comment", "[LOG] # logging\ndebug = 1\n",
       "c.ini:3: warning: not a section line, something follows the \"]\": the keys below stay in "
       "[SERIAL]",
       true},
      {"line of no kind", "[LOG]\ndebug\n",
       "c.ini:4: warning: neither a section, a key nor a comment: ignored", true},
      {"empty section name", "[]\ndebug = 1\n",
       "c.ini:3: warning: a section without a name: the keys below are ignored", true},
  });
}

TEST_F(ConfigCheckTest, KeysOutsideAnySectionAndAByteOrderMark) {
  checkReport r = check("\xEF\xBB\xBF[LOG]\ndebug = 1\n" + withChip(""));
  EXPECT_EQ(
      texts(r, severity::warning),
      (std::vector<std::string>{
          "c.ini:1: warning: the file begins with a byte-order mark, which is read as part of this "
          "line: save it without one",
          "c.ini:1: warning: neither a section, a key nor a comment: ignored",
          "c.ini:2: warning: key debug outside any section: ignored (it belongs in [LOG])"}));
  EXPECT_TRUE(r.passes());
}

TEST_F(ConfigCheckTest, AFileThatCannotBeLoadedIsTheDaemonsOwnLine) {
  checkReport r = checkConfig(dir_.path() + "/nosuch.ini");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].text, "Failed loading config: open " + dir_.path() +
                                 "/nosuch.ini: no such file or directory");
  EXPECT_FALSE(r.passes());
}

// Odd bytes in the file: the check never fails on them, and loading the file for the check
// leaves exactly what the daemon's own load leaves.
TEST_F(ConfigCheckTest, OddFilesLeaveWhatTheDaemonReadsUnchanged) {
  const std::string nul("[SERIAL]\ncomport = /dev/a\0b\n[LOG]\nde\0bug = 1\n", 45);
  struct {
    const char* name;
    std::string content;
    bool loads;
  } cases[] = {
      {"NUL bytes", nul, true},
      {"line of 65535 bytes", "[LOG]\n#" + std::string(65534, 'x') + "\ndebug = 1\n", true},
      {"line of 65536 bytes", "[LOG]\ndebug = 1\n#" + std::string(65535, 'x') + "\n", false},
      {"key of 65000 bytes", "[LOG]\n" + std::string(65000, 'k') + " = 1\n", true},
      {"CRLF", "[LOG]\r\ndebug = 1\r\n[DUSKVALE]\r\nudpport1 = 7\r\n", true},
      {"byte-order mark", "\xEF\xBB\xBF[LOG]\ndebug = 1\n[DUSKVALE]\nudpport1 = 7\n", true},
      {"no final newline", "[DUSKVALE]\nudpport1 = 7", true},
      {"control bytes in a value", "[LOG]\nlogfile = /tmp/\x1b[31mred\n", true},
      {"control bytes in a section", "[SE\x08CURITY]\n[LOG] ;\ndebug = 1\n", true},
  };
  for (const auto& c : cases) {
    const std::string file = dir_.write("odd.ini", c.content);
    reset();
    const bool loaded = !parseConfig(file);
    infoState daemon;
    {
      readerLock lock(infoMu);
      daemon = info;
    }
    reset();
    checkReport r = checkConfig(file);
    infoState checked;
    {
      readerLock lock(infoMu);
      checked = info;
    }
    EXPECT_EQ(loaded, c.loads) << c.name;
    EXPECT_EQ(checked.myCOMPort, daemon.myCOMPort) << c.name;
    EXPECT_EQ(checked.debug, daemon.debug) << c.name;
    EXPECT_EQ(checked.logfile, daemon.logfile) << c.name;
    EXPECT_EQ(checked.udpPort1, daemon.udpPort1) << c.name;
    EXPECT_EQ(checked.allowedIPs, daemon.allowedIPs) << c.name;
    EXPECT_FALSE(r.passes()) << c.name;  // no usable serial device in any of them
    for (const auto& l : r.lines) {
      for (char ch : l.text) {
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.name << ": " << l.text;
      }
      EXPECT_LT(l.text.size(), 400u) << c.name;
    }
  }
}

}  // namespace
}  // namespace duskvale
