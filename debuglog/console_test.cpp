#include "debuglog/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// A pipe that the test reads when it chooses to, as a service manager reads standard output.
class pipeReader {
 public:
  pipeReader() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
  }
  ~pipeReader() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int writeEnd() const { return fds_[1]; }
  int capacity() const { return fcntl(fds_[1], F_GETPIPE_SZ); }
  // Bytes written and not yet read.
  int buffered() const {
    int n = -1;
    ioctl(fds_[0], FIONREAD, &n);
    return n;
  }

  // Everything that arrives until nothing more comes for `quiet`.
  std::string readAll(std::chrono::milliseconds quiet = 300ms) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      const ssize_t n = read(fds_[0], buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

TEST(ConsoleWriterTest, WritesLinesInOrderOneWritePerLine) {
  pipeReader out;
  consoleWriter w(out.writeEnd(), 8);
  for (int i = 0; i < 5; ++i) w.post("line " + std::to_string(i) + "\n");
  EXPECT_TRUE(w.drain(5s));
  EXPECT_EQ(out.readAll(), "line 0\nline 1\nline 2\nline 3\nline 4\n");
  EXPECT_EQ(w.dropped(), 0u);
}

TEST(ConsoleWriterTest, DrainGivesUpAfterItsLimitWhileTheDescriptorIsStuck) {
  pipeReader out;
  consoleWriter w(out.writeEnd(), 8);
  const std::string big(70000, 'x');  // more than the pipe holds: the writer is stuck in it
  w.post(big + "\n");
  w.post("after\n");
  const clock::time_point t0 = clock::now();
  EXPECT_FALSE(w.drain(200ms));
  EXPECT_GE(clock::now() - t0, 200ms);
  std::thread reader([&] { EXPECT_EQ(out.readAll(), big + "\nafter\n"); });
  EXPECT_TRUE(w.drain(5s));
  reader.join();
}
// The writer is stuck in a line longer than the pipe holds; of the ten lines after it, four
// wait in the queue and the rest are counted, then said once the queue has run empty.
TEST(ConsoleWriterTest, LinesThatFindTheQueueFullAreCountedAndSaid) {
  pipeReader out;
  consoleWriter w(out.writeEnd(), 4);
  const std::string big(70000, 'x');
  w.post(big + "\n");
  // Post the rest only once the writer has taken the long line and filled the pipe with it, so
  // the queue's four places are all free for them and the drops come in one run.
  const clock::time_point limit = clock::now() + 10s;
  const int full = out.capacity();
  while (out.buffered() < full && clock::now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(out.buffered(), full);
  for (int i = 0; i < 10; ++i) w.post("n" + std::to_string(i) + "\n");
  EXPECT_EQ(w.dropped(), 6u);

  std::vector<std::string> want = {big, "n0", "n1", "n2", "n3", "Console lines dropped: 6"};
  EXPECT_EQ(linesOf(out.readAll()), want);

  w.post("later\n");
  EXPECT_EQ(out.readAll(), "later\n");
  EXPECT_EQ(w.dropped(), 6u);
}

// Four threads print at once into a small queue while the pipe is read: every line comes out
// whole and in its thread's order, or is counted as dropped; none is lost without a word.
TEST(ConsoleWriterTest, ConcurrentPrintersLoseNoLineWithoutSayingSo) {
  pipeReader out;
  std::string text;
  constexpr int kThreads = 4, kLines = 5000;
  {
    consoleWriter w(out.writeEnd(), 16);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      while (!done) text += out.readAll(50ms);
      text += out.readAll(200ms);
    });
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; ++t) {
      printers.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          w.post("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
        }
      });
    }
    for (std::thread& p : printers) p.join();
    EXPECT_TRUE(w.drain(10s));
    done = true;
    reader.join();
  }

  int last[kThreads] = {-1, -1, -1, -1};
  uint64_t printed = 0, said = 0;
  for (const std::string& line : linesOf(text)) {
    if (line.rfind("Console lines dropped: ", 0) == 0) {
      said += std::stoull(line.substr(23));
      continue;
    }
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_GT(i, last[t]) << line;
    last[t] = i;
    ++printed;
  }
  std::printf("[ figures  ] %llu printed, %llu dropped\n", static_cast<unsigned long long>(printed),
              static_cast<unsigned long long>(said));
  EXPECT_EQ(printed + said, uint64_t{kThreads} * kLines);
}

}  // namespace
}  // namespace duskvale

namespace duskvale {
namespace {

TEST(consolePriorityTest, FailuresAreErrorsWorkaroundsWarningsTheRestInformation) {
  struct {
    const char* line;
    consolePriority want;
  } cases[] = {
      {"Failed loading config: open c.ini: no such file or directory", consolePriority::fault},
      {"Failed opening serial port: Serial port busy", consolePriority::fault},
      {"Failed serving UDP ports: cannot listen on 2460, 2461, 2462", consolePriority::fault},
      {"No usable SECURITY.allowfrom address: every host is refused", consolePriority::fault},
      {"udpServer2: cannot listen on UDP port 2461: address already in use",
       consolePriority::fault},
      {"Error in writing to serial: input/output error", consolePriority::fault},
      {"Thread stalled: udpServer1", consolePriority::fault},
      {"Refused sender not on SECURITY.allowfrom: 192.0.2.7 port 5000 on udpServer1, 1 datagram",
       consolePriority::warning},
      {"Serial port lost: input/output error", consolePriority::warning},
      {"Chip stopped answering; recovering", consolePriority::warning},
      {"Chip restarted by itself; restoring its state", consolePriority::warning},
      {"Console lines dropped: 3", consolePriority::warning},
      {"Real-time priority not permitted; the packet path runs at normal priority: SCHED_RR 20: "
       "operation not permitted",
       consolePriority::warning},
      {"Memory not locked; a page fault may hold up a packet: cannot allocate memory",
       consolePriority::warning},
      {"Product ID: AMBE3003F", consolePriority::information},
      {"Serial port reopened: 0 packets dropped", consolePriority::information},
      {"Thread resumed: udpServer1", consolePriority::information},
      {"Chip: 0 recoveries, 0 resets", consolePriority::information},
  };
  for (const auto& c : cases) EXPECT_EQ(priorityOf(c.line), c.want) << c.line;
}

// The journal is recognised by the device and inode of the stream it was given, so that a
// variable inherited by a child whose output goes elsewhere does not count.
TEST(consolePriorityTest, JournalStreamIsTheDescriptorsOwnDeviceAndInode) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fds[1], &st), 0);
  const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
  EXPECT_TRUE(isJournalStream((dev + ":" + ino).c_str(), fds[1]));
  EXPECT_FALSE(isJournalStream(nullptr, fds[1]));
  for (const std::string& other :
       {dev + ":" + std::to_string(st.st_ino + 1), std::to_string(st.st_dev + 1) + ":" + ino,
        dev + ino, ":" + ino, dev + ":", dev + ":" + ino + "x", " " + dev + ":" + ino,
        std::string("")}) {
    EXPECT_FALSE(isJournalStream(other.c_str(), fds[1])) << other;
  }
  EXPECT_FALSE(isJournalStream((dev + ":" + ino).c_str(), -1));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace duskvale
