#include "debuglog/log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/info.h"
#include "tests/support/process.h"

namespace duskvale {
namespace {

using namespace std::chrono_literals;

// Matches `shape` at `pos` of `s`: 'd' stands for one digit, every other character for itself.
bool shapeAt(const std::string& s, size_t& pos, std::string_view shape) {
  if (s.size() - pos < shape.size()) return false;
  for (char c : shape) {
    char got = s[pos++];
    if (c == 'd' ? (got < '0' || got > '9') : got != c) return false;
  }
  return true;
}

size_t digitsAt(const std::string& s, size_t& pos) {
  size_t n = 0;
  while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos, ++n;
  return n;
}

struct logLine {
  double monotonic;  // seconds since start
  std::string message;
};

// Takes apart "2025-03-14 08:26:53.58979 +0000 UTC m=+0.012500000 : message".
std::optional<logLine> parseLogLine(const std::string& s) {
  size_t pos = 0;
  if (!shapeAt(s, pos, "dddd-dd-dd dd:dd:dd")) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = digitsAt(s, pos);
    if (n == 0 || n > 9 || s[pos - 1] == '0') return std::nullopt;
  }
  if (!shapeAt(s, pos, " ") || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
    return std::nullopt;
  }
  ++pos;
  if (!shapeAt(s, pos, "dddd ")) return std::nullopt;
  size_t zoneEnd = s.find(' ', pos);
  if (zoneEnd == std::string::npos || zoneEnd == pos) return std::nullopt;
  pos = zoneEnd;
  size_t monoStart = pos + 4;
  if (!shapeAt(s, pos, " m=+") || digitsAt(s, pos) == 0) return std::nullopt;
  if (!shapeAt(s, pos, ".ddddddddd : ")) return std::nullopt;
  return logLine{std::stod(s.substr(monoStart, pos - 3 - monoStart)), s.substr(pos)};
}

std::tm localTime(int year, int mon, int day, int h, int m, int s, long gmtoff, const char* zone) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  t.tm_gmtoff = gmtoff;
  t.tm_zone = zone;
  return t;
}

TEST(FormatTimestampTest, Cases) {
  struct {
    std::tm local;
    long nsec;
    std::chrono::nanoseconds since;
    std::string want;
  } cases[] = {
      {localTime(2025, 3, 14, 8, 26, 53, 0, "UTC"), 589790000, 12500us,
       "2025-03-14 08:26:53.58979 +0000 UTC m=+0.012500000"},
      {localTime(2025, 3, 14, 8, 26, 53, 0, "UTC"), 0, 12500us,
       "2025-03-14 08:26:53 +0000 UTC m=+0.012500000"},
      {localTime(2025, 1, 2, 3, 4, 5, 0, "UTC"), 500000000, 0ns,
       "2025-01-02 03:04:05.5 +0000 UTC m=+0.000000000"},
      {localTime(2025, 12, 31, 23, 59, 59, 0, "UTC"), 1, 3723000000001ns,
       "2025-12-31 23:59:59.000000001 +0000 UTC m=+3723.000000001"},
      {localTime(2025, 12, 31, 23, 59, 59, 0, "UTC"), 999999999, 1s,
       "2025-12-31 23:59:59.999999999 +0000 UTC m=+1.000000000"},
      {localTime(2024, 7, 1, 13, 0, 0, 5 * 3600 + 1800, "IST"), 0, 2s,
       "2024-07-01 13:00:00 +0530 IST m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, -8 * 3600, "PST"), 120000000, 2s,
       "2024-12-01 01:02:03.12 -0800 PST m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, 5 * 3600 + 1800, ""), 0, 2s,
       "2024-12-01 01:02:03 +0530 +0530 m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, -3 * 3600, "-03"), 0, 2s,
       "2024-12-01 01:02:03 -0300 -0300 m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, 5 * 3600 + 2700, "+0545"), 0, 2s,
       "2024-12-01 01:02:03 +0545 +0545 m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, -9 * 3600 - 1800, "-0930"), 0, 2s,
       "2024-12-01 01:02:03 -0930 -0930 m=+2.000000000"},
      {localTime(2024, 12, 1, 1, 2, 3, 0, nullptr), 0, 2s,
       "2024-12-01 01:02:03 +0000 +0000 m=+2.000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTimestamp(c.local, c.nsec, c.since), c.want);
  }
}

TEST(LogTimestampTest, ReadsTheClocksAndNeverGoesBack) {
  std::string a = logTimestamp();
  std::string b = logTimestamp();
  auto la = parseLogLine(a + " : x");
  auto lb = parseLogLine(b + " : x");
  ASSERT_TRUE(la) << a;
  ASSERT_TRUE(lb) << b;
  EXPECT_LE(la->monotonic, lb->monotonic);
  EXPECT_LT(la->monotonic, 3600.0);  // counted from process start, not from boot
}

// The zone comes from the system's rules for TZ; POSIX rule strings need no tz database.
TEST(LogTimestampTest, TakesOffsetAndAbbreviationFromTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old != nullptr ? old : "";
  struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"IST-5:30", " +0530 IST m=+"},
      {"PST8", " -0800 PST m=+"},
      {"<-03>3", " -0300 -0300 m=+"},
      {"UTC0", " +0000 UTC m=+"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    std::string ts = logTimestamp();
    EXPECT_NE(ts.find(c.want), std::string::npos) << c.tz << ": " << ts;
  }
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(HexBytesTest, TwoUpperCaseDigitsAndASpacePerByte) {
  struct {
    std::vector<uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{0x0A}, "0A "},
      {{0x61, 0x00, 0x0A}, "61 00 0A "},
      {{0xFF, 0xAB, 0x10, 0x9C}, "FF AB 10 9C "},
  };
  for (const auto& c : cases) EXPECT_EQ(hexBytes(c.in), c.out);
}

TEST(ShouldDebugTest, FollowsTheSetting) {
  for (bool on : {true, false}) {
    {
      writerLock lock(infoMu);
      info.debug = on;
    }
    EXPECT_EQ(shouldDebug(), on);
  }
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

TEST(LoggerTest, AppendsWholeLinesToAnExistingFile) {
  testing::tempDir dir;
  std::string path = dir.write("debug.log", "old line\n");
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  log.println("Starting Duskvale");
  log.println("");  // still a line: time stamp, separator, newline
  ASSERT_TRUE(log.drain(5s));
  std::string text = readFile(path);
  ASSERT_EQ(text.back(), '\n');
  auto got = lines(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "old line");
  auto first = parseLogLine(got[1]);
  ASSERT_TRUE(first) << got[1];
  EXPECT_EQ(first->message, "Starting Duskvale");
  auto empty = parseLogLine(got[2]);
  ASSERT_TRUE(empty) << got[2];
  EXPECT_EQ(empty->message, "");
  EXPECT_EQ(got[2].substr(got[2].size() - 3), " : ");
}

TEST(LoggerTest, CreatesTheFileWithMode0644LessTheUmask) {
  testing::tempDir dir;
  for (auto [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}}) {
    std::string path = dir.path() + "/new-" + std::to_string(mask) + ".log";
    mode_t old = umask(mask);
    logger log;
    failure err = log.open(path);
    umask(old);
    ASSERT_EQ(err, std::nullopt);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << "umask " << std::oct << mask;
  }
}

TEST(LoggerTest, WithoutAFileLinesAreDropped) {
  testing::tempDir dir;
  std::string path = dir.path() + "/missing/debug.log";
  logger log;
  log.println("before open");
  failure err = log.open(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + path + ": no such file or directory");
  log.println("after a failed open");
  EXPECT_TRUE(log.drain(5s));
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

// The messages of the log lines in `text`.
std::vector<std::string> messages(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& l : lines(text)) {
    auto parsed = parseLogLine(l);
    out.push_back(parsed ? parsed->message : "<not a log line> " + l);
  }
  return out;
}

using messageList = std::vector<std::string>;

// Log rotation: the file is renamed under the daemon, which goes on writing into it until it
// is told to reopen; then a fresh file at the configured path takes the lines.
TEST(LoggerTest, ReopenFollowsARenamedLogWithAFreshFileAtItsPath) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  const std::string rotated = path + ".1";
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  log.println("one");
  ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
  log.println("two");
  ASSERT_EQ(log.reopen(), std::nullopt);
  log.println("three");
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(messages(readFile(rotated)), (messageList{"one", "two"}));
  EXPECT_EQ(messages(readFile(path)), messageList{"three"});

  // Nothing renamed: the same file goes on.
  ASSERT_EQ(log.reopen(), std::nullopt);
  log.println("four");
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(messages(readFile(path)), (messageList{"three", "four"}));
}

// The path cannot be opened again (its directory went away): the file in use stays. A log
// whose first open failed is tried again, so a directory made later is taken up.
TEST(LoggerTest, ReopenKeepsTheFileInUseWhenThePathCannotBeOpened) {
  testing::tempDir dir;
  const std::string sub = dir.path() + "/logs";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/debug.log";
  const std::string moved = dir.path() + "/debug.log.1";
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(rmdir(sub.c_str()), 0);
  failure err = log.reopen();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "open " + path + ": no such file or directory");
  log.println("still here");
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(messages(readFile(moved)), messageList{"still here"});

  logger late;
  ASSERT_TRUE(late.open(path));
  late.println("lost");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(late.reopen(), std::nullopt);
  late.println("found");
  ASSERT_TRUE(late.drain(5s));
  EXPECT_EQ(messages(readFile(path)), messageList{"found"});
}

// "<tag><n> " and 150 tags: which writer sent a line and its place in that writer's order.
std::string taggedLine(char tag, int n) {
  std::string line(1, tag);
  line += std::to_string(n);
  line += ' ';
  line.append(150, tag);
  return line;
}

TEST(LoggerTest, ConcurrentLinesStayWholeAndInClockOrder) {
  testing::tempDir dir;
  std::string path = dir.path() + "/debug.log";
  logger log(4 * 2000);  // room for every line: none is dropped
  ASSERT_EQ(log.open(path), std::nullopt);
  constexpr int kLinesPerThread = 2000;
  auto writer = [&](char tag) {
    for (int i = 0; i < kLinesPerThread; ++i) log.println(taggedLine(tag, i));
  };
  std::thread a(writer, 'a');
  std::thread b(writer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(log.drain(10s));

  auto got = lines(readFile(path));
  ASSERT_EQ(got.size(), 2u * kLinesPerThread);
  int next[2] = {0, 0};
  double lastMonotonic = 0;
  for (const std::string& l : got) {
    auto parsed = parseLogLine(l);
    ASSERT_TRUE(parsed) << l;
    const std::string& msg = parsed->message;
    int t = msg[0] - 'a';
    ASSERT_TRUE(t == 0 || t == 1) << l;
    EXPECT_EQ(msg, taggedLine(msg[0], next[t]++));
    EXPECT_LE(lastMonotonic, parsed->monotonic);
    lastMonotonic = parsed->monotonic;
  }
}

// Reads what `fd` (non-blocking) has until a line ending in `lastMessage` is in, at most 20 s.
std::string readUntil(int fd, const std::string& lastMessage) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      if (text.ends_with(" : " + lastMessage + "\n")) return text;
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, 100);
  }
  return text;
}

// A log on a FIFO that is open but never read: logging goes on at once whatever the FIFO does.
// Lines that find the queue full (or that the FIFO does not take in time) are dropped and
// counted, and once it is read again every count is in the log, before the next line that got
// in; lines and counts together make up every line logged.
TEST(LoggerTest, AFifoNobodyReadsHoldsUpNoLineAndDropsAreCounted) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.fifo";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  logger log(8);
  ASSERT_EQ(log.open(path), std::nullopt);

  constexpr int kLines = 3000;  // about 1 MB of lines: far more than the FIFO and the queue hold
  const std::vector<uint8_t> packet(100, 0xAB);
  std::atomic<bool> done{false};
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) log.printHex({"line ", std::to_string(i), " :"}, packet);
    done = true;
  });
  // A logger that wrote on the caller's thread would wait here for the reader for ever; the
  // bound is generous, only so that such a fault fails instead of hanging.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done) << "logging waited for the FIFO's reader";
  if (!done) readUntil(reader, "never");  // lets a blocked caller go
  caller.join();

  // The FIFO is read from here on. Whatever was queued is written or given up first, so "last"
  // finds the queue empty and comes after the count of every line dropped before it.
  std::string text;
  std::thread readFifo([&] { text = readUntil(reader, "last"); });
  EXPECT_TRUE(log.drain(10s));
  log.println("last");
  readFifo.join();
  close(reader);
  const std::string lineText = "line ";
  const std::string dump = hexBytes(packet);
  uint64_t saidDropped = 0;
  int written = 0, lastIndex = -1;
  std::string before;
  for (const std::string& message : messages(text)) {
    if (message.starts_with("Log lines dropped: ")) {
      EXPECT_FALSE(before.starts_with("Log lines dropped: ")) << "two counts in a row";
      saidDropped += std::stoull(message.substr(19));
    } else if (message.starts_with(lineText)) {
      const int i = std::stoi(message.substr(lineText.size()));
      EXPECT_GT(i, lastIndex) << message;
      EXPECT_EQ(message, lineText + std::to_string(i) + " :" + dump);
      lastIndex = i;
      ++written;
    } else {
      EXPECT_EQ(message, "last");
    }
    before = message;
  }
  EXPECT_EQ(before, "last");
  EXPECT_GT(log.dropped(), 0u);
  EXPECT_EQ(saidDropped, log.dropped());
  EXPECT_EQ(written + saidDropped, static_cast<uint64_t>(kLines));
}

// The lines of `path` once one of them begins with `start`, or all of them after five seconds.
messageList messagesOnceSaid(const std::string& path, std::string_view start) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    messageList got = messages(readFile(path));
    const bool said = std::any_of(got.begin(), got.end(),
                                  [&](const std::string& m) { return m.starts_with(start); });
    if (said || std::chrono::steady_clock::now() > deadline) return got;
    std::this_thread::sleep_for(10ms);
  }
}

// Lines that say how many were held back, in either form, and how many they count.
uint64_t countedAsHeld(const messageList& got) {
  uint64_t n = 0;
  for (const std::string& m : got) {
    if (m.starts_with("Suppressed ")) n += std::stoull(m.substr(11));
  }
  return n;
}

// A flood of one kind of line about one key is held to kLinesPerSecond a second; the other keys
// and kinds still get their lines, and once the flood stops its count is written without
// waiting for another line of its kind. No line is lost without being counted.
TEST(LoggerTest, EachKindAndKeyIsLimitedAndAFloodsCountIsWrittenWhenItStops) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  const uint8_t packet[] = {0x61, 0x00, 0x01, 0x00, 0x41};
  constexpr int kFlood = 1000;
  for (int i = 0; i < kFlood; ++i) log.printHex(lineKind::toChip, 1, {"To chip   0x41 :"}, packet);
  log.printHex(lineKind::toChip, 2, {"To chip   0x42 :"}, packet);
  log.printHex(lineKind::toHost, 1, {"To host udpServer2 :"}, packet);
  log.println("plain");
  const uint64_t held = log.suppressed();
  ASSERT_GT(held, 0u);  // the loop takes far less than the seconds it would need to pass whole
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(log.dropped(), 0u);

  const messageList got = messagesOnceSaid(path, "Suppressed");
  const std::string flooded = "To chip   0x41 :61 00 01 00 41 ";
  const auto passed = static_cast<uint64_t>(std::count(got.begin(), got.end(), flooded));
  EXPECT_GE(passed, logger::kLinesPerSecond);
  EXPECT_EQ(passed + held, static_cast<uint64_t>(kFlood));
  EXPECT_EQ(std::count(got.begin(), got.end(), "To chip   0x42 :61 00 01 00 41 "), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "To host udpServer2 :61 00 01 00 41 "), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "plain"), 1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), heldCountText(lineKind::toChip, 1, held));
  EXPECT_EQ(got.back(),
            "Suppressed " + std::to_string(held) + " \"To chip\" lines on channel 0x41");
}

// Traffic at the most the serial line carries, on every channel at once, loses no line.
TEST(LoggerTest, TheLinesRateOnEveryChannelIsNotCut) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  const uint8_t packet[] = {0x61, 0x00, 0x01, 0x00, 0x41};
  constexpr int kPerChannel = 282;  // a second of the line's packets, each way
  for (int i = 0; i < kPerChannel; ++i) {
    for (size_t ch = 0; ch < 3; ++ch) {
      log.printHex(lineKind::fromHost, ch, {"From"}, packet);
      log.printHex(lineKind::toHost, ch, {"To"}, packet);
    }
    // Not faster than the writer can write, for the queue's sake: this is about the limits.
    if (i % 100 == 99) {
      ASSERT_TRUE(log.drain(5s));
    }
  }
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(log.suppressed(), 0u);
  EXPECT_EQ(log.dropped(), 0u);
  EXPECT_EQ(lines(readFile(path)).size(), 6u * kPerChannel);
}

// A flood that goes on across its windows: every line held back is counted by one line or
// another, whichever form it takes.
TEST(LoggerTest, ALongFloodIsCountedWholeAcrossItsWindows) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  logger log(8192);
  ASSERT_EQ(log.open(path), std::nullopt);
  const uint8_t packet[] = {0x61, 0x00, 0x01, 0x02, 0x41};
  uint64_t posted = 0;
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 50; ++i, ++posted) {
      log.printHex(lineKind::dropped, 5, {"Dropped x :"}, packet);
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(log.drain(5s));
  ASSERT_EQ(log.dropped(), 0u);
  // The last count comes kQuietForCount after the flood.
  messageList got;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    std::this_thread::sleep_for(10ms);
    got = messages(readFile(path));
  } while (countedAsHeld(got) < log.suppressed() && std::chrono::steady_clock::now() < deadline);
  const auto passed =
      static_cast<uint64_t>(std::count(got.begin(), got.end(), "Dropped x :61 00 01 02 41 "));
  EXPECT_GE(passed, 2 * logger::kLinesPerSecond);  // at least two windows' worth
  EXPECT_EQ(passed + countedAsHeld(got), posted);
  EXPECT_EQ(log.suppressed(), countedAsHeld(got));
}

// Lines about a host name its address; a dump cut from a longer datagram ends with a mark.
TEST(LoggerTest, HostAddressesAndCutMarks) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  logger log;
  ASSERT_EQ(log.open(path), std::nullopt);
  sockaddr_in6 v4{}, v6{};
  v4.sin6_family = v6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.10", &v4.sin6_addr), 1);
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr), 1);
  v4.sin6_port = htons(40000);
  v6.sin6_port = htons(2460);
  const uint8_t bytes[] = {0x61, 0x00, 0x0A};
  log.printHex(lineKind::fromHost, 0, {"From ", "udpServer1"}, v4, "    :", bytes);
  log.printHex(lineKind::toHost, 0, {"To host udpServer1"}, v6, " :", bytes);
  log.printHex(lineKind::fromHost, 0, {"From udpServer1"}, v4, "    :", bytes, 65507);
  ASSERT_TRUE(log.drain(5s));
  EXPECT_EQ(messages(readFile(path)),
            (messageList{"From udpServer1 192.0.2.10 port 40000    :61 00 0A ",
                         "To host udpServer1 2001:db8::7 port 2460 :61 00 0A ",
                         "From udpServer1 192.0.2.10 port 40000    :61 00 0A [cut here: the "
                         "datagram had 65507 bytes]"}));
}

// A regular file that would pass its bound is renamed to "<path>.old" and a fresh one begun,
// which says so first; the file before that goes.
TEST(LoggerTest, AFileAtItsBoundIsRotatedAndTheNewOneSaysSo) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/debug.log";
  logger log;
  log.setMaxBytes(4096);
  ASSERT_EQ(log.open(path), std::nullopt);
  const std::string text(100, 'x');
  constexpr int kLines = 200;  // about 30 KB: several rotations
  for (int i = 0; i < kLines; ++i) {
    log.println(std::to_string(i) + " " + text);
    ASSERT_TRUE(log.drain(5s));
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_LE(st.st_size, 4096);
  ASSERT_EQ(stat((path + ".old").c_str(), &st), 0);
  EXPECT_LE(st.st_size, 4096);
  const messageList now = messages(readFile(path));
  ASSERT_GE(now.size(), 2u);
  EXPECT_EQ(now.front(),
            "Debug log reached its bound of 4096 bytes (LOG.maxsize): the lines "
            "before are in " +
                path + ".old");
  EXPECT_EQ(now.back(), std::to_string(kLines - 1) + " " + text);
  // The two files hold the newest lines, in order, none lost between them.
  messageList both = messages(readFile(path + ".old"));
  both.insert(both.end(), now.begin(), now.end());
  std::erase_if(both, [](const std::string& m) { return m.starts_with("Debug log"); });
  for (size_t i = 1; i < both.size(); ++i) {
    EXPECT_EQ(std::stoi(both[i]), std::stoi(both[i - 1]) + 1) << both[i];
  }
  EXPECT_EQ(log.dropped(), 0u);
}

// A device or FIFO is not a file that grows: it is never renamed. A file that refuses every
// line (a full disk) loses them counted, and the logger goes on taking lines.
TEST(LoggerTest, AFullDiskLosesLinesCountedAndHoldsNothingUp) {
  logger log;
  log.setMaxBytes(10);
  ASSERT_EQ(log.open("/dev/full"), std::nullopt);
  for (int i = 0; i < 20; ++i) log.println("a line the disk has no room for");
  ASSERT_TRUE(log.drain(5s));
  EXPECT_GE(log.dropped(), 20u);
  struct stat st {};
  EXPECT_EQ(stat("/dev/full.old", &st), -1);
}

}  // namespace
}  // namespace duskvale
