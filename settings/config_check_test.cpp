/*
 * Runs checkConfig on small configuration files and compares what it reports, line for line, with
 * the exact text expected. The fixture's check() writes its text to c.ini in a test directory and
 * first clears the process-wide `info`, because checkConfig loads the file into it. withChip()
 * names a pseudo-terminal as the serial device, so that the device itself raises no error. texts()
 * and all() cut the directory from the reported lines, which the tests then compare along with
 * passes(). Further tests run the check in a child without root, compare the `info` it leaves with
 * the one parseConfig leaves, and call the nearest-name functions directly.
 */
#include "settings/config_check.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/info.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace duskvale {
namespace {

using severity = checkReport::severity;

class ConfigCheckTest : public ::testing::Test {
 protected:
  // Reset on both sides of a test: a test never starts from settings an earlier one loaded, and
  // leaves none behind for the next.
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    writerLock lock(infoMu);
    info = infoState{};
  }
  // A configuration whose serial device is the test's pseudo-terminal, then `rest`.
  std::string withChip(const std::string& rest) {
    return "[SERIAL]\ncomport = " + chip_.slavePath() + "\n" + rest;
  }
  checkReport check(const std::string& content) {
    // A load assigns only what its file names, so without the reset a second check in the same
    // test would still show settings from the first.
    reset();
    return checkConfig(dir_.write("c.ini", content));
  }
  std::string path() const { return dir_.path() + "/c.ini"; }

  // The lines of one kind, the test directory left out of the file's path ("c.ini:4: warning:
  // ...").
  std::vector<std::string> texts(const checkReport& r, severity level) const {
    // The report's order is kept; the first test relies on it when it picks settings by index or
    // with back().
    std::vector<std::string> out;
    for (const auto& l : r.lines) {
      if (l.level == level) out.push_back(local(l.text));
    }
    return out;
  }
  // Every line whatever its severity, each ended by a newline. The newlines let a test search for
  // a whole line, and the same text explains a failed expectation.
  std::string all(const checkReport& r) const {
    std::string out;
    for (const auto& l : r.lines) out += local(l.text) + "\n";
    return out;
  }
  std::string local(const std::string& text) const {
    const std::string prefix = dir_.path() + "/c.ini";
    // The extra 1 drops the slash after the directory, so "<dir>/c.ini:4: ..." becomes "c.ini:4:
    // ...". Only a prefix is cut: setting lines pass unchanged, and a path further along in a
    // message stays whole, so expected texts must spell it out in full.
    return text.rfind(prefix, 0) == 0 ? text.substr(dir_.path().size() + 1) : text;
  }

  // GoogleTest builds a new fixture object for each test, so the terminal and the directory last
  // for one test and their paths can differ between tests. Expected texts ask slavePath() and
  // path() for them.
  testing::ptyPair chip_;
  testing::tempDir dir_;
};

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
  // The 13 settings above are the whole report, so this count also proves that a good file draws
  // no warning.
  EXPECT_EQ(r.lines.size(), 13u) << all(r);

  // With no allow list there is still one allowfrom line, so the indexes are comport 0, debug 1,
  // logfile 2, allowfrom 3, the three ports 4 to 6 and bindaddress 7.
  checkReport open = check(withChip(""));
  EXPECT_EQ(texts(open, severity::setting)[3],
            "SECURITY.allowfrom = (none: every host is accepted)");
  EXPECT_EQ(texts(open, severity::setting)[7], "DUSKVALE.bindaddress = (every local address)");
  EXPECT_EQ(texts(check(withChip("[DUSKVALE]\nrtpriority = 0\n")), severity::setting).back(),
            "DUSKVALE.rtpriority = 0 (normal priority)");
}

// Each mistake of the file names its line and what the daemon makes of it.
TEST_F(ConfigCheckTest, NamesEachLikelyMistakeByItsLine) {
  // A file may earn more than one line, and a case looks for one of them: the first two cases load
  // the same text and expect the two different warnings it draws. Lines about a setting in effect
  // carry no line number, as when udpport2 = 2460 meets the default of udpport1, which is also
  // 2460.
  struct {
    const char* name;
    std::string rest;  // after the SERIAL section naming the chip
    // The whole expected line, be it a warning or an error. In this table the cases with a warning
    // pass and those with an error do not.
    std::string warning;
    bool passes;
  } cases[] = {
      {"comment after a port", "[DUSKVALE]\nudpport1 = 3460 # first\n",
       "c.ini:4: warning: the value of DUSKVALE.udpport1 holds a comment, \"3460 # first\": "
       "everything "
       "after \"=\" is the value; put comments on lines of their own",
       true},
      {"port no number", "[DUSKVALE]\nudpport1 = 3460 # first\n",
       "c.ini:4: warning: DUSKVALE.udpport1 = \"3460 # first\" is not a decimal number: ignored, "
       "the "
       "port stays as it was",
       true},
      {"port 0", "[DUSKVALE]\nudpport1 = 0\n",
       "c.ini:4: warning: DUSKVALE.udpport1 = 0: the system would pick a free port at random, "
       "which no "
       "host knows",
       true},
      {"port out of range", "[DUSKVALE]\nudpport3 = 70000\n",
       "c.ini:4: warning: DUSKVALE.udpport3 = 70000 is no UDP port (1 to 65535): its channel would "
       "not "
       "be served",
       true},
      {"no port servable", "[DUSKVALE]\nudpport1 = -1\nudpport2 = 65536\nudpport3 = 99999\n",
       "c.ini: error: no UDP port could be served: the daemon would not start", false},
      {"two channels on one port", "[DUSKVALE]\nudpport2 = 2460\n",
       "c.ini: warning: DUSKVALE.udpport2 = 2460 is taken by another channel: channel 1 would not "
       "be "
       "served",
       true},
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
      {"section line with a comment", "[LOG] # logging\ndebug = 1\n",
       "c.ini:3: warning: not a section line, something follows the \"]\": the keys below stay in "
       "[SERIAL]",
       true},
      {"line of no kind", "[LOG]\ndebug\n",
       "c.ini:4: warning: neither a section, a key nor a comment: "
       "ignored",
       true},
      {"empty section name", "[]\ndebug = 1\n",
       "c.ini:3: warning: a section without a name: the keys below are ignored", true},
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
      {"bind address no address", "[DUSKVALE]\nbindaddress = eth0\n",
       "c.ini: error: DUSKVALE.bindaddress \"eth0\" is not an IP address: the daemon would not "
       "start",
       false},
      {"bind address not of this machine", "[DUSKVALE]\nbindaddress = 192.0.2.77\n",
       "c.ini: error: DUSKVALE.bindaddress 192.0.2.77 is no address of this machine now: no "
       "port could be served until it is",
       false},
  };
  for (const auto& c : cases) {
    checkReport r = check(withChip(c.rest));
    const std::string text = all(r);
    // The newlines on both sides demand a complete line, so a message with extra words at either
    // end does not match. The one in front also means that the expected line cannot be the first
    // of the report; settings or other lines must come before it.
    EXPECT_NE(text.find("\n" + c.warning + "\n"), std::string::npos) << c.name << ":\n" << text;
    EXPECT_EQ(r.passes(), c.passes) << c.name << ":\n" << text;
  }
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

TEST_F(ConfigCheckTest, ASerialDeviceTheDaemonCannotUseIsNamed) {
  // An ordinary file that exists and can be opened, so that the only thing wrong with it is that
  // it is no terminal.
  const std::string plain = dir_.write("plain", "x");
  struct {
    std::string comport;
    std::string error;
  } cases[] = {
      {"", "c.ini: error: SERIAL.comport is empty: the daemon would not start"},
      {"/dev/ttyUSB0 # the chip",
       "c.ini: error: SERIAL.comport /dev/ttyUSB0 # the chip: no such file or directory: the "
       "daemon "
       "would not start"},
      {plain,
       "c.ini: error: SERIAL.comport " + plain + ": not a terminal: the daemon would not start"},
      {dir_.path(), "c.ini: error: SERIAL.comport " + dir_.path() +
                        ": is a directory, not a serial device: the daemon would not start"},
      {"/dev/null",
       "c.ini: error: SERIAL.comport /dev/null: not a terminal: the daemon would not start"},
  };
  for (const auto& c : cases) {
    checkReport r = check("[SERIAL]\ncomport = " + c.comport + "\n");
    // The comparison takes all the errors at once: each device must give exactly one, so a path
    // that does not exist must not also be reported as not being a terminal. In the second case
    // the text after "#" is part of the path.
    EXPECT_EQ(texts(r, severity::error), std::vector<std::string>{c.error}) << all(r);
    EXPECT_FALSE(r.passes());
  }
}

// Root passes every permission test, so the check runs in a child that has given up root for
// uid 65534: a device it may not open read-write is an error naming the user; one it may open
// passes. The device is never opened, so its lines stay as they are.
TEST_F(ConfigCheckTest, ADeviceTheUserCannotOpenReadWriteIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string file = dir_.write("c.ini", withChip(""));
  // The child must pass through the directory and read the file as uid 65534. Without these two
  // modes it could fail at loading, and the error would be about the file and not the device.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const std::string& device = chip_.slavePath();
  // The errors as the child sees them, or nothing when privileges cannot be dropped here.
  auto errorsAsNobody = [&]() -> std::optional<std::string> {
    // The child hands its findings back as text and the parent does the comparing, so a mismatch
    // is recorded in the process that runs the tests.
    std::optional<std::string> out = testing::outputOfChild(
        [&] {
          std::string text;
          for (const auto& l : checkConfig(file).lines) {
            if (l.level == severity::error) text += local(l.text) + "\n";
          }
          return text;
        },
        /*asNobody=*/true);
    return out;
  };
  // 0600 gives other users nothing and 0644 gives them reading only; both must be refused, since
  // the daemon needs reading and writing. 0666 grants both, and the empty text means no error.
  struct {
    mode_t mode;
    std::string errors;
  } cases[] = {
      {0600, "c.ini: error: SERIAL.comport " + device +
                 ": cannot be opened for reading and writing by user nobody (uid 65534): "
                 "permission denied: the daemon would not start as this user\n"},
      {0644, "c.ini: error: SERIAL.comport " + device +
                 ": cannot be opened for reading and writing by user nobody (uid 65534): "
                 "permission denied: the daemon would not start as this user\n"},
      {0666, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
    const std::optional<std::string> errors = errorsAsNobody();
    // No value means that the child could not give up root, which says nothing about the check, so
    // the test is skipped and not failed.
    if (!errors) GTEST_SKIP() << "cannot drop privileges here";
    // The mode is printed in octal so that a failure shows it as the table writes it.
    EXPECT_EQ(*errors, c.errors) << std::oct << c.mode;
  }
}

TEST_F(ConfigCheckTest, ALogFileThatCannotBeAppendedToIsNamedWhenDebugIsOn) {
  const std::string missing = dir_.path() + "/missing/d.log";
  // The directory of the log is missing, not just the log itself, so appending could not create
  // the file.
  checkReport on = check(withChip("[LOG]\ndebug = 1\nlogfile = " + missing + "\n"));
  EXPECT_EQ(texts(on, severity::warning),
            std::vector<std::string>{"c.ini: warning: LOG.logfile " + missing +
                                     " cannot be opened for appending: no such file or "
                                     "directory: the daemon would run without a debug log"});
  EXPECT_TRUE(on.passes());
  struct stat st {};
  // stat must fail: looking at the path has created neither the directory nor the log.
  EXPECT_NE(stat(missing.c_str(), &st), 0);

  // A file that can be created, or one that is there, is fine, and the check creates nothing.
  const std::string fresh = dir_.path() + "/fresh.log";
  EXPECT_TRUE(
      texts(check(withChip("[LOG]\ndebug = 1\nlogfile = " + fresh + "\n")), severity::warning)
          .empty());
  EXPECT_NE(stat(fresh.c_str(), &st), 0) << "the check created the log";
  // The same unusable path as in the first check, but with debug = 0: the log would not be opened,
  // so its path earns no warning.
  EXPECT_TRUE(
      texts(check(withChip("[LOG]\ndebug = 0\nlogfile = " + missing + "\n")), severity::warning)
          .empty());
}

TEST_F(ConfigCheckTest, AFileThatCannotBeLoadedIsTheDaemonsOwnLine) {
  checkReport r = checkConfig(dir_.path() + "/nosuch.ini");
  // Loading failed, so there are no settings in effect to print and the error stands alone. Its
  // text begins with "Failed loading config" and not with the file's path, so it is compared with
  // the directory left in.
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].text, "Failed loading config: open " + dir_.path() +
                                 "/nosuch.ini: no such file or directory");
  EXPECT_FALSE(r.passes());
}

// Odd bytes in the file: the check never fails on them, and loading the file for the check
// leaves exactly what the daemon's own load leaves.
TEST_F(ConfigCheckTest, OddFilesLeaveWhatTheDaemonReadsUnchanged) {
  // The length is given because the text holds NUL bytes, and a string built from the literal
  // alone would end at the first one. The four lines take 9 + 19 + 6 + 11 = 45 bytes; a change to
  // the text must change the count too.
  const std::string nul("[SERIAL]\ncomport = /dev/a\0b\n[LOG]\nde\0bug = 1\n", 45);
  // The two long comment lines lie on either side of the limit: "#" and 65534 more bytes make
  // 65535, which loads, while one byte more fails. In the failing file debug = 1 stands before the
  // long line, so both loads must leave that setting applied.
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
    // parseConfig returns an error or nothing, so "!" turns its result into "loaded".
    const bool loaded = !parseConfig(file);
    infoState daemon;
    {
      // The lock lives only in this block and is released before reset() takes infoMu again for
      // writing.
      readerLock lock(infoMu);
      daemon = info;
    }
    reset();
    // Same file, same starting defaults: a difference between `checked` and `daemon` can only come
    // from what the check does beyond loading.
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
        // The cast matters where char is signed: a byte such as 0xEF would be negative there and
        // count as below 0x20. The rule covers newlines and escape bytes, so text from the file
        // can neither split a report line nor start a terminal sequence.
        EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << c.name << ": " << l.text;
      }
      // The key of 65000 bytes is the hard case here: a message about it has to shorten the name.
      EXPECT_LT(l.text.size(), 400u) << c.name;
    }
  }
}

// These functions work on names alone and leave `info` untouched, so the fixture is not needed.
TEST(NearestTest, NamesTheClosestKnownKeyAndSection) {
  // The final digit decides between the three ports: "udpprot1" and udpport1 differ by two swapped
  // letters, while udpport2 differs in the digit as well. The answer carries its section, ready
  // for the message.
  EXPECT_EQ(nearestKey("udpprot1"), "DUSKVALE.udpport1");
  // A beginning of a key is enough to find it, here and for "com", though several letters are
  // missing.
  EXPECT_EQ(nearestKey("allow"), "SECURITY.allowfrom");
  EXPECT_EQ(nearestKey("com"), "SERIAL.comport");
  EXPECT_EQ(nearestKey("logifle"), "LOG.logfile");
  // nearestSection gives the bare name; the brackets in the message are added elsewhere.
  EXPECT_EQ(nearestSection("SERIALS"), "SERIAL");
  EXPECT_EQ(nearestSection("SECURTY"), "SECURITY");
}

}  // namespace
}  // namespace duskvale
