/*
 * Feeds configuration files to parseConfig and compares the `info` it leaves with the expected
 * settings. Most cases sit in one table: each pairs a file's text with a function that edits a
 * default infoState into the expected one, and expectSettings compares the two field by field. The
 * remaining tests cover files that cannot be opened or read and the limits of the line reader.
 * They also pin down what a failed load leaves behind: single settings take effect as their lines
 * are read, while the allow list is replaced only when the whole file has loaded.
 */
#include "settings/config.h"

#include <functional>

#include <gtest/gtest.h>

#include "settings/info.h"
#include "tests/support/process.h"

namespace duskvale {
namespace {

// An IPv4 address in the 16-byte form the allow list stores: ten zero bytes, two of 0xFF, then the
// four octets. 96 bits thus come before the IPv4 part.
ipAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

// Returns a copy, so the lock is held only while copying and not during the comparisons.
infoState snapshot() {
  readerLock lock(infoMu);
  return info;
}

// Every field the reader may write, compared one by one so a failure names the field.
void expectSettings(const infoState& want, const std::string& name) {
  infoState got = snapshot();
  EXPECT_EQ(got.myCOMPort, want.myCOMPort) << name;
  // No case sets the baud rate, ratep1 or currentChannel, so for these fields the comparison shows
  // that a load leaves them at their defaults.
  EXPECT_EQ(got.mySerialBaudRate, want.mySerialBaudRate) << name;
  EXPECT_EQ(got.udpPort1, want.udpPort1) << name;
  EXPECT_EQ(got.udpPort2, want.udpPort2) << name;
  EXPECT_EQ(got.udpPort3, want.udpPort3) << name;
  EXPECT_EQ(got.debug, want.debug) << name;
  EXPECT_EQ(got.logfile, want.logfile) << name;
  EXPECT_EQ(got.allowedIPs, want.allowedIPs) << name;
  EXPECT_EQ(got.ratep1, want.ratep1) << name;
  EXPECT_EQ(got.currentChannel, want.currentChannel) << name;
  EXPECT_EQ(got.bindAddress, want.bindAddress) << name;
  EXPECT_EQ(got.rtPriority, want.rtPriority) << name;
}

// `info` is process-wide: every test starts from the defaults.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    writerLock lock(infoMu);
    info = infoState{};
  }
  std::string write(const std::string& content) { return dir_.write("config.ini", content); }
  // Each call overwrites the same config.ini. No value returned means that the load succeeded.
  failure load(const std::string& content) { return parseConfig(write(content)); }
  static void presetAllowList() {
    writerLock lock(infoMu);
    info.allowedIPs = {mapped(10, 9, 8, 7)};
  }

  testing::tempDir dir_;
};

struct loadCase {
  const char* name;
  std::string content;
  std::function<void(infoState&)> expect;  // applied to the defaults
};

// An empty function means that the file must change nothing. Numbers are stored if they fit: 70000
// is kept although it is no port, while 2147483648 is one more than a signed 32-bit integer holds
// and leaves the earlier 5000 in place. When allowfrom is given but no value is usable, the list
// holds kNoSender, because an empty list would let every host in.
const loadCase kLoadCases[] = {
    {"empty file", "", [](infoState&) {}},
    {"comments only", "# one\n; two\n   # three\n\n", [](infoState&) {}},
    {"example", "[LOG]\ndebug = 1\n[DUSKVALE]\nudpport2 = 3000\n",
     [](infoState& s) {
       s.debug = true;
       s.udpPort2 = 3000;
     }},
    {"every key",
     "[LOG]\ndebug=1\nlogfile=/tmp/d.log\n[SERIAL]\ncomport=/dev/ttyUSB0\n[SECURITY]\n"
     "allowfrom=127.0.0.1\n[DUSKVALE]\nudpport1=1\nudpport2=2\nudpport3=3\n",
     [](infoState& s) {
       s.debug = true;
       s.logfile = "/tmp/d.log";
       s.myCOMPort = "/dev/ttyUSB0";
       s.allowedIPs = {mapped(127, 0, 0, 1)};
       s.udpPort1 = 1;
       s.udpPort2 = 2;
       s.udpPort3 = 3;
     }},
    {"section lower case", "[log]\ndebug=1\n", [](infoState& s) { s.debug = true; }},
    {"section spaced mixed case", "[ Log ]\ndebug=1\n", [](infoState& s) { s.debug = true; }},
    {"section with tab and NBSP", "[\t\xC2\xA0serial ]\ncomport=/dev/ttyAMA0\n",
     [](infoState& s) { s.myCOMPort = "/dev/ttyAMA0"; }},
    {"key upper case", "[LOG]\nDEBUG = 1\n", [](infoState& s) { s.debug = true; }},
    {"no trailing comment", "[LOG]\ndebug = 1 ; on\n", [](infoState&) {}},
    {"debug true", "[LOG]\ndebug = true\n", [](infoState&) {}},
    {"debug yes", "[LOG]\ndebug = yes\n", [](infoState&) {}},
    {"debug 01", "[LOG]\ndebug = 01\n", [](infoState&) {}},
    {"debug empty", "[LOG]\ndebug =\n", [](infoState&) {}},
    {"debug each occurrence assigns", "[LOG]\ndebug=1\ndebug=0\n", [](infoState&) {}},
    {"port hex", "[DUSKVALE]\nudpport1 = 0x99C\n", [](infoState&) {}},
    {"port empty", "[DUSKVALE]\nudpport1 =\n", [](infoState&) {}},
    {"port plus", "[DUSKVALE]\nudpport1 = 1\nudpport1 = +2460\n",
     [](infoState& s) { s.udpPort1 = 2460; }},
    {"port leading zero", "[DUSKVALE]\nudpport2 = 080\n", [](infoState& s) { s.udpPort2 = 80; }},
    {"port negative", "[DUSKVALE]\nudpport3 = -1\n", [](infoState& s) { s.udpPort3 = -1; }},
    {"port above 65535", "[DUSKVALE]\nudpport3 = 70000\n",
     [](infoState& s) { s.udpPort3 = 70000; }},
    {"port beyond 32 bits keeps the last good one",
     "[DUSKVALE]\nudpport1 = 5000\nudpport1 = 2147483648\n",
     [](infoState& s) { s.udpPort1 = 5000; }},
    {"key before any section", "debug = 1\ncomport = /dev/x\n[LOG]\n", [](infoState&) {}},
    {"empty brackets end the section", "[LOG]\n[]\ndebug = 1\n", [](infoState&) {}},
    {"section line with a comment is no section line", "[LOG]\n[SERIAL] ; serial\ndebug = 1\n",
     [](infoState& s) { s.debug = true; }},
    {"section line may hold =", "[LOG]\n[a=b]\ndebug = 1\n", [](infoState&) {}},
    {"value keeps further =", "[LOG]\nlogfile = /tmp/a=b.log\n",
     [](infoState& s) { s.logfile = "/tmp/a=b.log"; }},
    {"empty texts are set", "[LOG]\nlogfile =\n[SERIAL]\ncomport=\n",
     [](infoState& s) { s.logfile = ""; }},
    {"value keeps its case and inner space", "[SERIAL]\ncomport =  /dev/My Port  \n",
     [](infoState& s) { s.myCOMPort = "/dev/My Port"; }},
    {"unicode space around key and value",
     "[LOG]\n\xE3\x80\x80logfile\xE2\x80\x83=\xC2\xA0/x\xE2\x80\xA8\n",
     [](infoState& s) { s.logfile = "/x"; }},
    {"unknown section", "[OTHER]\ndebug = 1\n", [](infoState&) {}},
    {"unknown key", "[LOG]\nverbose = 1\nudpport1 = 7\n", [](infoState&) {}},
    {"line without =", "[LOG]\ndebug\n", [](infoState&) {}},
    {"sections repeat, last wins",
     "[DUSKVALE]\nudpport1=1\n[LOG]\ndebug=1\n[DUSKVALE]\nudpport1=2\n",
     [](infoState& s) {
       // The second [DUSKVALE] carries on where the first stopped: udpport1 goes from 1 to 2, and
       // debug, set in between, is not disturbed.
       s.debug = true;
       s.udpPort1 = 2;
     }},
    {"byte-order mark hides the first section",
     "\xEF\xBB\xBF[LOG]\ndebug = 1\n[LOG]\nlogfile = /l\n", [](infoState& s) { s.logfile = "/l"; }},
    {"CRLF line ends", "[LOG]\r\ndebug = 1\r\nlogfile = /x\r\n",
     [](infoState& s) {
       // The carriage return must be gone from the value as well: debug turns on only for exactly
       // "1", and the path must end in "x".
       s.debug = true;
       s.logfile = "/x";
     }},
    {"last line without newline", "[SERIAL]\ncomport = /dev/z",
     [](infoState& s) { s.myCOMPort = "/dev/z"; }},
    {"allowfrom keeps only plain valid addresses",
     "[SECURITY]\nallowfrom = 192.168.01.10\nallowfrom = fe80::1%eth0\nallowfrom = ::1\n",
     [](infoState& s) {
       ipAddress loop{};
       loop[15] = 1;
       s.allowedIPs = {loop};
     }},
    {"IPv4 and mapped IPv6 are the same bytes",
     "[SECURITY]\nallowfrom = 127.0.0.2\nAllowFrom = ::ffff:127.0.0.2\n",
     [](infoState& s) {
       // Both spellings give the same 16 bytes, and the list keeps both entries: duplicates are
       // not removed.
       s.allowedIPs = {mapped(127, 0, 0, 2), mapped(127, 0, 0, 2)};
     }},
    {"allowfrom values of which none is usable accept nobody",
     "[SECURITY]\nallowfrom = localhost\nallowfrom = 192.0.2.0/33\n",
     [](infoState& s) { s.allowedIPs = {kNoSender}; }},
    {"allowfrom takes subnets of both families beside single addresses",
     "[SECURITY]\nallowfrom = 192.168.1.0/24\nallowfrom = fd00::/8\nallowfrom = 10.0.0.7\n",
     [](infoState& s) {
       ipAddress fd{};
       fd[0] = 0xFD;
       s.allowedIPs = {allowedNet(mapped(192, 168, 1, 0), 96 + 24), allowedNet(fd, 8),
                       mapped(10, 0, 0, 7)};
     }},
    {"bind address is kept as written, last wins",
     "[DUSKVALE]\nbindaddress = 10.0.0.1\nBindAddress =  not an address \n",
     [](infoState& s) { s.bindAddress = "not an address"; }},
    {"bind address outside its section", "[SERIAL]\nbindaddress = ::1\n", [](infoState&) {}},
    {"rtpriority 0 turns it off", "[DUSKVALE]\nrtpriority = 0\n",
     [](infoState& s) { s.rtPriority = 0; }},
    {"rtpriority at its limits, last wins", "[DUSKVALE]\nrtpriority = 1\nRTPriority = +49\n",
     [](infoState& s) { s.rtPriority = 49; }},
    {"rtpriority out of range or no number keeps the last good one",
     "[DUSKVALE]\nrtpriority = 30\nrtpriority = 50\nrtpriority = -1\nrtpriority = high\n"
     "rtpriority = 10 # low\nrtpriority =\n",
     [](infoState& s) { s.rtPriority = 30; }},
    {"rtpriority outside its section", "[LOG]\nrtpriority = 5\n", [](infoState&) {}},
    {"maxsize in MiB, 0 for no bound, last good one wins",
     "[LOG]\nmaxsize = 0\nMaxSize = 200\nmaxsize = -1\nmaxsize = 1G\nmaxsize = 2000000\n",
     [](infoState& s) { s.logMaxMiB = 200; }},
    {"maxsize outside its section", "[DUSKVALE]\nmaxsize = 5\n", [](infoState&) {}},
    {"allowfrom in file order across sections",
     "[SECURITY]\nallowfrom=10.0.0.3\n[LOG]\nallowfrom=10.0.0.9\n[security]\nallowfrom=10.0.0.1\n",
     [](infoState& s) {
       s.allowedIPs = {mapped(10, 0, 0, 3), mapped(10, 0, 0, 1)};
     }},
};

TEST_F(ConfigTest, AppliesWhatTheFileSays) {
  for (const loadCase& c : kLoadCases) {
    // The cases share one `info`, so each must start from the defaults or it would see the
    // settings of the case before it.
    reset();
    presetAllowList();  // a successful load replaces the list whole, even with nothing
    ASSERT_EQ(load(c.content), std::nullopt) << c.name;
    infoState want;
    c.expect(want);
    expectSettings(want, c.name);
  }
}

TEST_F(ConfigTest, MissingFileIsAnOpenErrorAndChangesNothing) {
  presetAllowList();
  std::string path = dir_.path() + "/nosuch.ini";
  failure err = parseConfig(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + path + ": no such file or directory");
  // Defaults plus the preset list: a file that cannot be opened changes no setting at all.
  infoState want;
  want.allowedIPs = {mapped(10, 9, 8, 7)};
  expectSettings(want, "missing");
}

TEST_F(ConfigTest, UnreadableFileIsAReadError) {
  presetAllowList();
  failure err = parseConfig(dir_.path());  // a directory opens but cannot be read
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "read " + dir_.path() + ": is a directory");
  // The open succeeded and only the read failed, yet the preset list is still there, since it is
  // replaced only at the end of a good load.
  EXPECT_EQ(snapshot().allowedIPs, std::vector<allowedNet>{mapped(10, 9, 8, 7)});
}

// A logfile key line of exactly `len` bytes, not counting its line end.
std::string logfileLine(size_t len) {
  std::string line = "logfile=";
  // `len` must be at least 8, the size of "logfile=": below that the unsigned subtraction wraps to
  // a huge count.
  line.append(len - line.size(), 'a');
  return line;
}

TEST_F(ConfigTest, LineOf65535BytesIsRead) {
  // The longest line allowed. With its newline it takes 65536 bytes, exactly the reader's buffer,
  // and the value is 65535 - 8 = 65527 bytes long.
  std::string line = logfileLine(65535);
  ASSERT_EQ(load("[LOG]\n" + line + "\ndebug=1\n"), std::nullopt);
  infoState got = snapshot();
  EXPECT_EQ(got.logfile, line.substr(8));
  // debug follows the long line, so this shows that reading goes on correctly after the buffer has
  // been full.
  EXPECT_TRUE(got.debug);
}

TEST_F(ConfigTest, LongerLineFailsAfterApplyingEarlierLines) {
  presetAllowList();
  std::string path = write("[LOG]\ndebug=1\n[SECURITY]\nallowfrom=::1\n[LOG]\n" +
                           logfileLine(65536) + "\ncomport=/dev/after\n");
  failure err = parseConfig(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "read " + path + ": line 6 is longer than 65535 bytes");
  infoState want;
  want.debug = true;                        // applied before the long line
  want.allowedIPs = {mapped(10, 9, 8, 7)};  // the list is replaced only on success
  expectSettings(want, "too long");
}

TEST_F(ConfigTest, LineLimitCountsACarriageReturnButNotTheNewline) {
  // The reader gives up when its buffer of 65536 bytes is full and holds no newline. 65534 bytes
  // with CR and LF just fit, but with 65535 the LF would be byte 65537. At the end of the file
  // 65535 bytes leave one byte free, so the end is noticed, while 65536 fill the buffer, whether
  // or not the last byte is a carriage return.
  struct {
    const char* name;
    std::string tail;
    bool ok;
  } cases[] = {
      {"65534 + CR LF", logfileLine(65534) + "\r\n", true},
      {"65535 + CR LF", logfileLine(65535) + "\r\n", false},
      {"65535 at end of file", logfileLine(65535), true},
      {"65536 at end of file", logfileLine(65536), false},
      {"65535 + CR at end of file", logfileLine(65535) + "\r", false},
  };
  for (const auto& c : cases) {
    failure err = load("[LOG]\n" + c.tail);
    EXPECT_EQ(!err, c.ok) << c.name << (err ? ": " + err->text : "");
    if (err) {
      EXPECT_NE(err->text.find(": line 2 is longer than 65535 bytes"), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, FileMuchLargerThanTheReadBuffer) {
  std::string content = "[DUSKVALE]\n";
  // Each line overwrites udpport1, so the last number, 29999, must win. The lines are far shorter
  // than the buffer, so its end often cuts through one, and the cut part has to be joined with the
  // next read.
  for (int i = 0; i < 30000; ++i) content += "udpport1 = " + std::to_string(i) + "\r\n";
  content += "[LOG]\n";
  // These lines nearly fill the buffer by themselves, so the reader must move what it holds of one
  // to the front before the rest fits.
  for (int i = 0; i < 4; ++i) content += "#" + std::string(65000, 'c') + "\n";
  // No newline here: the last line is handed on only once the end of the file is seen.
  content += "logfile = /last";
  // Makes sure that the file really needs more than six buffers, should the loops above be
  // changed.
  ASSERT_GT(content.size(), 6u * 65536);
  ASSERT_EQ(load(content), std::nullopt);
  infoState got = snapshot();
  EXPECT_EQ(got.udpPort1, 29999);
  EXPECT_EQ(got.logfile, "/last");
}

}  // namespace
}  // namespace duskvale
