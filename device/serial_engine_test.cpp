// The serial link on a real pseudo-terminal: opening with the chip's line settings and the
// texts of every failure, the writer, the reader step, and how the engine hands on what its
// reassembler (packet/reassembler.h, tested there) completes.
#include "device/serial_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "device/device_test_fixture.h"
#include "tests/support/process.h"

namespace duskvale::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

int openDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A control packet the chip might send that device control forwards to the host of the
// current channel (first field code 0x0A is not one it consumes).
bytes forwarded(std::initializer_list<uint8_t> tail) {
  // Sized up front: growing a vector by insert() trips a false -Warray-bounds in g++ 12.
  bytes p(5 + tail.size());
  p[0] = 0x61;
  p[2] = static_cast<uint8_t>(tail.size() + 1);
  p[4] = 0x0A;
  std::copy(tail.begin(), tail.end(), p.begin() + 5);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Opening

class openComTest : public deviceLinkTest {};

TEST_F(openComTest, FailuresNameTheirCauseAndLeaveNoPortOpen) {
  tempDir dir;
  struct testCase {
    std::string path;
    std::string text;
  } cases[] = {
      {"", "SERIAL.comport is empty"},
      {dir.path() + "/ttyMissing", "no such file or directory"},
      {dir.write("regular", "not a terminal"),
       "Invalid serial port: error getting term settings: inappropriate ioctl for device"},
      {dir.path(), "is a directory"},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.path);
    {
      std::unique_lock lock(infoMu);
      info.myCOMPort = c.path;
    }
    int before = openDescriptors();
    failure f = engine->openCom();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, c.text);
    EXPECT_EQ(openDescriptors(), before);  // closed again on every failure past the open
    EXPECT_EQ(engine->portFd(), -1);
  }
}

TEST_F(openComTest, SetsEveryLineSettingOfTheChipWhateverTheTerminalHeld) {
  // Leave the terminal in the worst state a previous user could: cooked, echoing, mapping
  // CR/NL, with flow control, two stop bits, parity, a read timer and another speed.
  int own = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(own, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(own, &t), 0);
  t.c_iflag |= ICRNL | INLCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT;
  t.c_oflag |= OPOST | ONLCR;
  t.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
  t.c_cflag |= CSTOPB | CRTSCTS | PARENB;
  t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL | CREAD | CSIZE);
  t.c_cflag |= CS7;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  ASSERT_EQ(tcsetattr(own, TCSANOW, &t), 0);

  openPort();

  ASSERT_EQ(tcgetattr(own, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B921600));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B921600));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (CSTOPB | CRTSCTS | PARENB), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY | ISTRIP | BRKINT), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(fcntl(engine->portFd(), F_GETFL) & O_NONBLOCK, 0);  // reads and writes block
  close(own);
}

TEST_F(openComTest, BinaryBytesCrossTheLineUntouchedBothWays) {
  openPort();
  connectHosts();
  // CR, NL, XON, XOFF, ^C, ^D, DEL and a byte with the eighth bit set: each would be mapped,
  // eaten, echoed or stripped by a terminal left in cooked mode.
  const bytes tricky = forwarded({0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0xFF});
  engine->write(tricky);
  EXPECT_EQ(pty.receive(tricky.size()), tricky);

  pty.send(tricky);
  readWhatArrives();
  EXPECT_EQ(hostGets(0), tricky);
  EXPECT_TRUE(pty.drain(100ms).empty());  // nothing echoed back to the chip
}

// Runs `openCom` (or a plain open when `plainOpen`) in a child process that has given up root
// for uid 65534, since root passes both permission checks and the exclusive-use lock. Returns
// the error text ("" on success), or nothing when privileges cannot be dropped here.
std::optional<std::string> openAsNobody(const std::string& path, bool plainOpen) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    std::string text;
    if (plainOpen) {
      int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) text = osErrorText(errno);
    } else if (failure f = newSerialEngine()->openCom()) {
      text = f->text;
    }
    ssize_t w = write(fds[1], text.data(), text.size());
    _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

TEST_F(openComTest, RefusesAnUnprivilegedUserAndABusyPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string& path = pty.slavePath();

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::optional<std::string> denied = openAsNobody(path, false);
  if (!denied) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*denied, "Permission denied");

  // Open to everyone: an unprivileged open works until the daemon holds the port.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(openAsNobody(path, true), std::string());
  openPort();
  EXPECT_EQ(openAsNobody(path, false), std::string("Serial port busy"));
}

// ---------------------------------------------------------------------------------------------
// Writing

class writeTest : public deviceLinkTest {};

TEST_F(writeTest, WithoutAPortPrintsComportIsNil) {
  CaptureStdout();
  engine->write(forwarded({1, 2, 3}));
  EXPECT_EQ(GetCapturedStdout(), "Comport is nil\n");
}

TEST_F(writeTest, AFailedWriteIsPrintedAndTheWriterGoesOn) {
  openPort();
  pty.closeMaster();  // the device goes away: writes fail with EIO
  CaptureStdout();
  engine->write(forwarded({1}));
  engine->write(forwarded({2}));
  EXPECT_EQ(GetCapturedStdout(),
            "Error in writing to serial: input/output error\n"
            "Error in writing to serial: input/output error\n");
}

TEST_F(writeTest, PacketsFromManyThreadsArriveWhole) {
  openPort();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  // Packet k of thread t: a control packet carrying t and k, of a size that varies from 7 to
  // 327 bytes so that large writes overlap small ones.
  auto packetOf = [](int t, int k) {
    size_t body = k % 5 == 0 ? 323 : static_cast<size_t>(3 + (k * 7 + t) % 60);
    bytes p = {0x61, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body), 0x00,
               static_cast<uint8_t>(t), static_cast<uint8_t>(k)};
    for (size_t i = 2; i < body; ++i) p.push_back(static_cast<uint8_t>(t * 31 + k + i));
    return p;
  };
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kPerThread; ++k) total += packetOf(t, k).size();
  }
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) engine->write(packetOf(t, k));
    });
  }
  bytes wire = pty.receive(total, 20s);  // read while they write: the pty buffer is small
  for (auto& w : writers) w.join();
  ASSERT_EQ(wire.size(), total);

  int next[kThreads] = {};
  for (size_t off = 0; off < wire.size();) {
    ASSERT_LE(off + 6, wire.size());
    int t = wire[off + 4];
    ASSERT_LT(t, kThreads) << "at byte " << off;
    bytes want = packetOf(t, next[t]);
    ASSERT_LE(off + want.size(), wire.size());
    ASSERT_EQ(bytes(wire.begin() + static_cast<long>(off),
                    wire.begin() + static_cast<long>(off + want.size())),
              want)
        << "at byte " << off;
    ++next[t];
    off += want.size();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

// ---------------------------------------------------------------------------------------------
// Reading

class readTest : public deviceLinkTest {};

TEST_F(readTest, PacketsSplitOverReadsAreHandedOnOnceWhole) {
  openPort();
  connectHosts();
  const bytes a = forwarded({0xA1, 0xA2, 0xA3});
  const bytes b = forwarded({0xB1});
  pty.send(bytes(a.begin(), a.begin() + 3));
  readWhatArrives();
  EXPECT_TRUE(hostGetsNothing(0));

  bytes rest(a.begin() + 3, a.end());
  rest.insert(rest.end(), b.begin(), b.end());
  pty.send(rest);
  readWhatArrives();
  EXPECT_EQ(hostGets(0), a);
  EXPECT_EQ(hostGets(0), b);
  EXPECT_TRUE(hostGetsNothing(0));
}

// A device that goes away and comes back under the same path (a symbolic link, as udev keeps
// for a USB adapter): the port is closed and announced, writes in the meantime are counted
// rather than printed, and the device that comes back is set up and discovered afresh.
TEST_F(readTest, ALostDeviceIsReopenedWhenItsPathComesBack) {
  tempDir dir;
  const std::string link = dir.path() + "/chip";
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  {
    std::unique_lock lock(infoMu);
    info.myCOMPort = link;
    info.ambeFound = true;
  }
  openPort();

  std::array<uint8_t, 1024> buf;
  pty.closeMaster();
  CaptureStdout();
  EXPECT_EQ(engine->readOnce(buf), 1000ms);
  engine->write(bytes{0x61, 0x00, 0x01, 0x00, 0x30});
  engine->write(bytes{0x61, 0x00, 0x01, 0x00, 0x31});
  EXPECT_EQ(GetCapturedStdout(), "Serial port lost: Port has been closed\n");
  EXPECT_TRUE(engine->lost());
  EXPECT_EQ(engine->portFd(), -1);
  ASSERT_TRUE(engine->readErrCh.peek());
  EXPECT_EQ(engine->readErrCh.peek()->text, "Port has been closed");

  // Nothing at the path yet: the attempt fails quietly and asks for another second.
  ASSERT_EQ(unlink(link.c_str()), 0);
  CaptureStdout();
  EXPECT_EQ(engine->reopenOnce(), 1000ms);
  EXPECT_EQ(GetCapturedStdout(), "");

  ptyPair again;
  ASSERT_EQ(symlink(again.slavePath().c_str(), link.c_str()), 0);
  CaptureStdout();
  EXPECT_EQ(engine->reopenOnce(), 0ms);
  EXPECT_EQ(GetCapturedStdout(), "Serial port reopened: 2 packets dropped\n");
  EXPECT_FALSE(engine->lost());
  {
    std::shared_lock lock(infoMu);
    EXPECT_FALSE(info.ambeFound);
  }
  const bytes discovery = {0x61, 0x00, 0x01, 0x00, 0x40, 0x61, 0x00, 0x04, 0x00, 0x3F, 0x00,
                           0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x41, 0x61, 0x00, 0x04, 0x00,
                           0x3F, 0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x42, 0x61, 0x00,
                           0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x30,
                           0x61, 0x00, 0x01, 0x00, 0x31};
  EXPECT_EQ(again.receive(discovery.size()), discovery);

  // The reopened port carries the chip's packets again.
  connectHosts();
  const bytes p = forwarded({0x7E});
  again.send(p);
  pollfd pfd{engine->portFd(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 2000), 1);
  EXPECT_EQ(engine->readOnce(buf), 0ms);
  EXPECT_EQ(hostGets(0), p);
}

TEST_F(readTest, ReadErrorsBackOffUpToASecondAndOnlyTheFirstIsKept) {
  openPort();
  connectHosts();
  // Stand a directory in for the port: every read fails at once with EISDIR.
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int port = engine->portFd();
  ASSERT_EQ(dup2(dir, port), port);

  std::array<uint8_t, 1024> buf;
  for (int ms : {10, 20, 40, 80, 160, 320, 640, 1000, 1000}) {
    EXPECT_EQ(engine->readOnce(buf), std::chrono::milliseconds(ms));
  }
  ASSERT_TRUE(engine->readErrCh.peek());
  EXPECT_EQ(engine->readErrCh.peek()->text, "is a directory");

  // The device again: a successful read ends the back-off.
  int again = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_EQ(dup2(again, port), port);
  close(again);
  const bytes p = forwarded({0x42});
  pty.send(p);
  readWhatArrives();
  EXPECT_EQ(hostGets(0), p);

  ASSERT_EQ(dup2(dir, port), port);
  EXPECT_EQ(engine->readOnce(buf), 10ms);
  close(dir);
}

// ---------------------------------------------------------------------------------------------
// Reassembly

class decodeTest : public deviceLinkTest {};

struct delivery {
  int host;  // 0, 1, 2: the host of channel 0x40, 0x41, 0x42
  bytes packet;
};

struct decodeCase {
  const char* name;
  bytes stream;
  std::vector<delivery> want;
};

bytes concat(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

bytes repeat(size_t n, uint8_t from) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

std::vector<decodeCase> decodeCases() {
  const bytes p1 = forwarded({0x01});
  const bytes p2 = forwarded({0x02, 0x22});
  bytes big = {0x61, 0x01, 0x46, 0x00, 0x0A};  // 330 bytes, the largest that completes
  bytes fill325 = repeat(325, 0x61);
  big.insert(big.end(), fill325.begin(), fill325.end());
  bytes speech = {0x61, 0x01, 0x43, 0x02, 0x41, 0x00, 0xA0};
  bytes samples = repeat(320, 0x10);
  speech.insert(speech.end(), samples.begin(), samples.end());
  bytes speechToHost = {0x61, 0x01, 0x42, 0x02, 0x00, 0xA0};
  speechToHost.insert(speechToHost.end(), samples.begin(), samples.end());

  return {
      {"stray byte before a packet", concat({{0x00}, forwarded({0x40})}), {{0, forwarded({0x40})}}},
      {"two packets back to back", concat({p1, p2}), {{0, p1}, {0, p2}}},
      {"330 bytes complete", big, {{0, big}}},
      {"channel data to its channel's host",
       {0x61, 0x00, 0x04, 0x01, 0x42, 0xAA, 0xBB, 0xCC},
       {{2, {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}}}},
      {"speech to its channel's host", speech, {{1, speechToHost}}},
  };
}

TEST_F(decodeTest, HandsOnExactlyTheWholePacketsOfAStream) {
  connectHosts();
  // Every stream is followed by this packet: it must come next, so nothing was handed on
  // twice or too early and the reassembler was back between packets.
  const bytes sentinel = forwarded({0xEE, 0xEE});
  // Byte by byte, and in runs of several lengths as reads deliver them (0: the whole stream).
  for (size_t run : {size_t{1}, size_t{0}, size_t{3}, size_t{64}}) {
    for (const decodeCase& c : decodeCases()) {
      SCOPED_TRACE(std::string(c.name) + ", runs of " + std::to_string(run));
      auto fresh = newSerialEngine();
      fresh->link(*servers[0], *servers[1], *servers[2], conv);
      const bytes all = concat({c.stream, sentinel});
      if (run == 1) {
        for (uint8_t b : all) fresh->decodeAMBE(b);
      } else {
        std::span<const uint8_t> rest(all);
        while (!rest.empty()) {
          size_t n = run == 0 ? rest.size() : std::min(run, rest.size());
          fresh->decodeBytes(rest.first(n));
          rest = rest.subspan(n);
        }
      }
      for (const delivery& d : c.want) EXPECT_EQ(hostGets(d.host), d.packet);
      EXPECT_EQ(hostGets(0), sentinel);
    }
  }
  EXPECT_TRUE(hostGetsNothing(1));
  EXPECT_TRUE(hostGetsNothing(2));
}

TEST_F(decodeTest, AnUnknownTypeIsReportedOnceAndTheNextPacketIsFine) {
  connectHosts();
  const bytes after = forwarded({0x07});
  CaptureStdout();
  fromChip({0x61, 0x00, 0x02, 0x03, 0xAA, 0xBB});
  fromChip({0x61, 0x00, 0x00, 0x07});  // header only: complete after its fourth byte
  std::string printed = GetCapturedStdout();
  EXPECT_EQ(printed, "Serial parse issue\nSerial parse issue\n");
  fromChip(after);
  EXPECT_EQ(hostGets(0), after);
  EXPECT_TRUE(hostGetsNothing(0));
}

}  // namespace
}  // namespace duskvale::testing
