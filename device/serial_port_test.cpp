// The serial link on a real pseudo-terminal: opening with the chip's line settings and the
// texts of every failure, bytes across the line, the writer on a real port, and a device that
// goes away and comes back. The hosts' side is the rig's in-memory sockets.
#include "device/serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/serial_engine.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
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

// Reader steps while the pty has bytes for the port (a step never blocks then).
void readWhatArrives(rig& r, const ptyPair& chip) {
  while (chip.pending()) r.readStep();
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(openComTest, FailuresNameTheirCauseAndLeaveNoPortOpen) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()).unopened());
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
      writerLock lock(infoMu);
      info.myCOMPort = c.path;
    }
    int before = openDescriptors();
    failure f = r.serial().openCom();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, c.text);
    EXPECT_EQ(openDescriptors(), before);  // closed again on every failure past the open
    CaptureStdout();
    r.serial().write(forwarded({1}));  // no port was kept
    EXPECT_EQ(GetCapturedStdout(), "Comport is nil\n");
  }
}

TEST(termiosPortTest, SetsEveryLineSettingOfTheChipWhateverTheTerminalHeld) {
  ptyPair pty;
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

  std::unique_ptr<serialPort> port;
  failure f = openTermiosPort(pty.slavePath(), 921600, port);
  ASSERT_FALSE(f) << f->text;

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
  const int fd = termiosPortFd(*port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // reads and writes block
  close(own);
}

TEST(openComTest, BinaryBytesCrossTheLineUntouchedBothWays) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
  r.fromHost(1, {0x00});  // the host of channel 0x40 is the client
  // CR, NL, XON, XOFF, ^C, ^D, DEL and a byte with the eighth bit set: each would be mapped,
  // eaten, echoed or stripped by a terminal left in cooked mode.
  const bytes tricky = forwarded({0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0xFF});
  r.serial().write(tricky);
  EXPECT_EQ(pty.receive(tricky.size()), tricky);

  pty.send(tricky);
  readWhatArrives(r, pty);
  EXPECT_EQ(r.toHost(1), tricky);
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
    } else if (failure f = newSerialEngine(openTermiosPort)->openCom()) {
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

TEST(openComTest, RefusesAnUnprivilegedUserAndABusyPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()).unopened());  // info.myCOMPort for the child
  const std::string& path = pty.slavePath();

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::optional<std::string> denied = openAsNobody(path, false);
  if (!denied) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(*denied, "Permission denied");

  // Open to everyone: an unprivileged open works until the daemon holds the port.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(openAsNobody(path, true), std::string());
  failure f = r.serial().openCom();
  ASSERT_FALSE(f) << f->text;
  EXPECT_EQ(openAsNobody(path, false), std::string("Serial port busy"));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(portWriteTest, AFailedWriteIsPrintedAndTheWriterGoesOn) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
  pty.closeMaster();  // the device goes away: writes fail with EIO
  CaptureStdout();
  r.serial().write(forwarded({1}));
  r.serial().write(forwarded({2}));
  EXPECT_EQ(GetCapturedStdout(),
            "Error in writing to serial: input/output error\n"
            "Error in writing to serial: input/output error\n");
}

TEST(portWriteTest, PacketsFromManyThreadsArriveWhole) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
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
      for (int k = 0; k < kPerThread; ++k) r.serial().write(packetOf(t, k));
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
// A lost device

// A device that goes away and comes back under the same path (a symbolic link, as udev keeps
// for a USB adapter): the port is closed and announced, writes in the meantime are counted
// rather than printed, and the device that comes back is set up and discovered afresh.
TEST(lostPortTest, ALostDeviceIsReopenedWhenItsPathComesBack) {
  ptyPair pty;
  tempDir dir;
  const std::string link = dir.path() + "/chip";
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  rig r(rigOptions().realPort(link));
  {
    writerLock lock(infoMu);
    info.ambeFound = true;
  }

  pty.closeMaster();
  CaptureStdout();
  EXPECT_EQ(r.readStep(), 1000ms);
  r.serial().write(bytes{0x61, 0x00, 0x01, 0x00, 0x30});
  r.serial().write(bytes{0x61, 0x00, 0x01, 0x00, 0x31});
  EXPECT_EQ(GetCapturedStdout(), "Serial port lost: Port has been closed\n");
  EXPECT_TRUE(r.serial().lost());
  ASSERT_TRUE(r.serial().readErrCh.peek());
  EXPECT_EQ(r.serial().readErrCh.peek()->text, "Port has been closed");

  // Nothing at the path yet: the attempt fails quietly and asks for another second.
  ASSERT_EQ(unlink(link.c_str()), 0);
  CaptureStdout();
  EXPECT_EQ(r.serial().reopenOnce(), 1000ms);
  EXPECT_EQ(GetCapturedStdout(), "");

  ptyPair again;
  ASSERT_EQ(symlink(again.slavePath().c_str(), link.c_str()), 0);
  CaptureStdout();
  EXPECT_EQ(r.serial().reopenOnce(), 0ms);
  EXPECT_EQ(GetCapturedStdout(), "Serial port reopened: 2 packets dropped\n");
  EXPECT_FALSE(r.serial().lost());
  {
    readerLock lock(infoMu);
    EXPECT_FALSE(info.ambeFound);
  }
  const bytes discovery = {0x61, 0x00, 0x01, 0x00, 0x40, 0x61, 0x00, 0x04, 0x00, 0x3F, 0x00,
                           0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x41, 0x61, 0x00, 0x04, 0x00,
                           0x3F, 0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x42, 0x61, 0x00,
                           0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x30,
                           0x61, 0x00, 0x01, 0x00, 0x31};
  EXPECT_EQ(again.receive(discovery.size()), discovery);

  // The reopened port carries the chip's packets again.
  r.fromHost(1, {0x00});
  const bytes p = forwarded({0x7E});
  again.send(p);
  ASSERT_TRUE(again.pending(2000ms));
  EXPECT_EQ(r.readStep(), 0ms);
  EXPECT_EQ(r.toHost(1), p);
}

}  // namespace
}  // namespace duskvale::testing
