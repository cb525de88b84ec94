// The serial link on a real pseudo-terminal: opening with the chip's line settings and the
// texts of every failure, bytes across the line, the writer on a real port, and a device that
// goes away and comes back. The hosts' side is the rig's in-memory sockets.
#include "device/serial_port.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/line_clock.h"
#include "device/serial_engine.h"
#include "packet/reassembler.h"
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
      {dir.path() + "/ttyMissing", dir.path() + "/ttyMissing: no such file or directory"},
      {dir.write("regular", "not a terminal"),
       dir.path() + "/regular: Invalid serial port: error getting term settings: inappropriate "
                    "ioctl for device"},
      {dir.path(), dir.path() + ": is a directory"},
      // A path read from the file cannot put control bytes on the console.
      {dir.path() + "/tty\x1b[2J", dir.path() + "/tty\\x1b[2J: no such file or directory"},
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
  // Reads wait in poll and writes for room with a deadline: the descriptor itself never blocks.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(own);
}

// A terminal whose far end stops reading is a wedged adapter: once its buffer is full a write
// gives up at its deadline instead of waiting for ever, and cancelWrites cuts a waiting write
// short, and every later one.
TEST(termiosPortTest, AWriteGivesUpAtItsDeadlineAndCanBeCutShort) {
  using clockType = std::chrono::steady_clock;
  ptyPair pty;  // its master is never read
  std::unique_ptr<serialPort> port;
  ASSERT_FALSE(openTermiosPort(pty.slavePath(), 921600, port));
  const bytes block(4096, 0x55);
  int result = 0;
  for (int i = 0; i < 100 && result == 0; ++i) result = port->write(block, 200ms).osError;
  ASSERT_EQ(result, ETIMEDOUT) << "the terminal took 400 KB that nobody read";

  auto began = clockType::now();
  EXPECT_EQ(port->write(block, 300ms).osError, ETIMEDOUT);
  EXPECT_GE(clockType::now() - began, 290ms);
  EXPECT_LT(clockType::now() - began, 3s);

  std::thread cutter([&] {
    std::this_thread::sleep_for(200ms);
    port->cancelWrites();
  });
  began = clockType::now();
  EXPECT_EQ(port->write(block, 30s).osError, ECANCELED);
  EXPECT_LT(clockType::now() - began, 10s);
  cutter.join();
  EXPECT_EQ(port->write(bytes{0x61, 0x00, 0x00, 0x00}, 30s).osError, ECANCELED);
}

// A chip that says nothing: the read gives up after a short while with no bytes, no error
// and no hang-up, so the reader's loop comes round; bytes that come are delivered as before.
TEST(termiosPortTest, AReadOfAQuietLineComesBackAndBytesStillArrive) {
  ptyPair pty;
  std::unique_ptr<serialPort> port;
  ASSERT_EQ(openTermiosPort(pty.slavePath(), 921600, port), std::nullopt);
  uint8_t buf[16];
  const portRead quiet = port->read(buf);
  EXPECT_EQ(quiet.bytes, 0u);
  EXPECT_EQ(quiet.osError, 0);
  EXPECT_FALSE(port->hungUp());

  pty.send({0x61, 0x00, 0x01, 0x00, 0x30});
  const portRead r = port->read(buf);
  EXPECT_EQ(bytes(buf, buf + r.bytes), (bytes{0x61, 0x00, 0x01, 0x00, 0x30}));
}

// The reader's long wait: it ends when its time is up, or at once when another thread makes
// the wake descriptor readable (which the read empties, so the next wait sleeps again), and a
// byte from the chip ends it as ever.
TEST(termiosPortTest, AWaitingReadEndsAtItsTimeOnAWakeUpOrOnAByte) {
  ptyPair pty;
  std::unique_ptr<serialPort> port;
  ASSERT_EQ(openTermiosPort(pty.slavePath(), 921600, port), std::nullopt);
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  uint8_t buf[16];
  using clockType = std::chrono::steady_clock;

  auto began = clockType::now();
  portRead r = port->readWaiting(buf, 200ms, wake);
  EXPECT_GE(clockType::now() - began, 190ms);
  EXPECT_TRUE(r.waitEnded);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.osError, 0);

  began = clockType::now();
  std::thread waker([wake] {
    std::this_thread::sleep_for(100ms);
    const uint64_t one = 1;
    EXPECT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  r = port->readWaiting(buf, 30000ms, wake);
  waker.join();
  EXPECT_LT(clockType::now() - began, 10s);
  EXPECT_TRUE(r.waitEnded);
  uint64_t left = 0;
  EXPECT_EQ(::read(wake, &left, sizeof left), -1) << "the wake-up was not taken";

  pty.send({0x61, 0x00, 0x01, 0x00, 0x30});
  r = port->readWaiting(buf, 30000ms, wake);
  EXPECT_FALSE(r.waitEnded);
  EXPECT_EQ(bytes(buf, buf + r.bytes), (bytes{0x61, 0x00, 0x01, 0x00, 0x30}));
  close(wake);
}

TEST(openComTest, BinaryBytesCrossTheLineUntouchedBothWays) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
  r.fromHost(1, {0x00});  // the host of channel 0x40 is the client
  // CR, NL, XON, XOFF, ^C, ^D, DEL and a byte with the eighth bit set: each would be mapped,
  // eaten, echoed or stripped by a terminal left in cooked mode.
  const bytes tricky = forwarded({0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0xFF});
  r.serial().write(tricky, 0x40);  // for that host: the chip's answer goes to it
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
  return testing::outputOfChild(
      [&]() -> std::string {
        if (plainOpen) {
          int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
          return fd < 0 ? osErrorText(errno) : std::string();
        }
        failure f = bridge(bridgePlatform{}).serial.openCom();
        return f ? f->text : std::string();
      },
      /*asNobody=*/true);
}

TEST(openComTest, RefusesAnUnprivilegedUserAndABusyPort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()).unopened());  // info.myCOMPort for the child
  const std::string& path = pty.slavePath();

  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  std::optional<std::string> denied = openAsNobody(path, false);
  if (!denied) GTEST_SKIP() << "cannot drop privileges here";
  // The engine names the path before the opener's text.
  EXPECT_EQ(*denied, path + ": Permission denied");

  // Open to everyone: an unprivileged open works until the daemon holds the port.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(openAsNobody(path, true), std::string());
  failure f = r.serial().openCom();
  ASSERT_FALSE(f) << f->text;
  EXPECT_EQ(openAsNobody(path, false), path + ": Serial port busy");
}

// Root passes the exclusive-use check, so only the advisory lock keeps a second opener off a
// port in use; it must fail before it has touched the line settings the first one made.
TEST(openComTest, ASecondOpenerIsRefusedEvenAsRootAndChangesNothing) {
  ptyPair pty;
  std::unique_ptr<serialPort> first;
  ASSERT_FALSE(openTermiosPort(pty.slavePath(), 921600, first));
  const int fd = termiosPortFd(*first);
  termios before{};
  ASSERT_EQ(tcgetattr(fd, &before), 0);

  std::unique_ptr<serialPort> second;
  failure f = openTermiosPort(pty.slavePath(), 9600, second);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "Serial port busy");
  EXPECT_EQ(second, nullptr);
  termios after{};
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);

  // Once the first lets go, the port opens again.
  first.reset();
  EXPECT_FALSE(openTermiosPort(pty.slavePath(), 921600, second));
}

// ---------------------------------------------------------------------------------------------
// Writing

// The chip's end of a pty that answers every packet at once with an answer of the chip's size,
// so that writers are never held back by answers owed: speech with 16 bytes of channel data,
// channel data with a 327-byte speech packet, a control packet with its first field code. It
// keeps every byte it reads. The rig's reader takes the answers in on a thread of its own.
class answeringChip {
 public:
  answeringChip(ptyPair& pty, rig& r)
      : pty_(pty), thread_([this] { run(); }), reader_([this, &r] {
          while (!stop_) r.readStep();
        }) {}
  ~answeringChip() {
    stop_ = true;
    thread_.join();
    reader_.join();
  }

  // What the writers have written so far, once `n` bytes are in or `limit` has passed.
  bytes wire(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (wire_.size() >= n || std::chrono::steady_clock::now() > deadline) return wire_;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  // What the writers have written, once nothing more came for `quiet`.
  bytes wireOnceQuiet(std::chrono::milliseconds quiet) {
    size_t seen = SIZE_MAX;
    for (;;) {
      std::this_thread::sleep_for(quiet);
      std::lock_guard lock(mu_);
      if (wire_.size() == seen) return wire_;
      seen = wire_.size();
    }
  }

 private:
  void run() {
    chipReassembler reasm;
    uint8_t buf[4096];
    while (!stop_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mu_);
        wire_.insert(wire_.end(), buf, buf + n);
      }
      reasm.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                 [&](std::span<const uint8_t> pk) { pty_.send(answerTo(pk)); });
    }
  }
  static bytes answerTo(std::span<const uint8_t> pk) {
    const uint8_t first = pk.size() > 4 ? pk[4] : 0x00;
    if (pk[3] == 0x02)
      return {0x61, 0x00, 0x0C, 0x01, first, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    if (pk[3] == 0x01) {
      bytes speech(327, 0x00);
      speech[0] = 0x61, speech[1] = 0x01, speech[2] = 0x43, speech[3] = 0x02, speech[4] = first;
      return speech;
    }
    return {0x61, 0x00, 0x01, 0x00, first};
  }

  ptyPair& pty_;
  std::mutex mu_;
  bytes wire_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::thread reader_;
};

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
    bytes p = {0x61, static_cast<uint8_t>(body >> 8), static_cast<uint8_t>(body),
               0x00, static_cast<uint8_t>(t),         static_cast<uint8_t>(k)};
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

// Host control sequences from three channels at once: each preamble stays with its packet, so
// the chip's answer always follows the confirmation of the channel that asked.
TEST(portWriteTest, SequencesStayWholeAmongOtherWriters) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
  answeringChip chip(pty, r);
  constexpr int kPerChannel = 60;
  const uint8_t channels[] = {kChannel0, kChannel1, kChannel2};
  std::vector<std::thread> writers;
  for (uint8_t ch : channels) {
    writers.emplace_back([&, ch] {
      for (int k = 0; k < kPerChannel; ++k) {
        // Host control's preamble and query, then a data packet, each from the channel's host.
        const int server = ch - kChannel0 + 1;
        r.fromHost(server, bytes{0x61, 0x00, 0x02, 0x00, 0x31, ch});
        r.fromHost(server, bytes{0x61, 0x00, 0x01, 0x01, static_cast<uint8_t>(k)});
      }
    });
  }
  const size_t unit = 5 + 8 + 5 + 6;
  bytes wire = chip.wire(3 * kPerChannel * (unit + 6), 20s);
  for (auto& w : writers) w.join();
  ASSERT_EQ(wire.size(), 3 * kPerChannel * (unit + 6));
  int units = 0;
  for (size_t off = 0; off < wire.size();) {
    if (wire[off + 3] == 0x01) {  // a data packet between units
      off += 6;
      continue;
    }
    const uint8_t ch = wire[off + 4];
    const bytes want = concat({preamble(ch), {0x61, 0x00, 0x02, 0x00, 0x31, ch}});
    ASSERT_EQ(
        bytes(wire.begin() + static_cast<long>(off), wire.begin() + static_cast<long>(off + unit)),
        want)
        << "at byte " << off;
    off += unit;
    ++units;
  }
  EXPECT_EQ(units, 3 * kPerChannel);
}

// The real port as a USB serial adapter shows it: the line carries the bytes at 921600 baud
// by the clock, and the output queue shows what the line still has to carry less the 256
// bytes that the adapter's transmit buffer has already taken out of the driver's sight.
class behindUsbAdapter final : public serialPort {
 public:
  explicit behindUsbAdapter(std::unique_ptr<serialPort> port) : port_(std::move(port)) {}
  portRead read(std::span<uint8_t> buf) override { return port_->read(buf); }
  portRead readWaiting(std::span<uint8_t> buf, std::chrono::milliseconds wait, int wake) override {
    return port_->readWaiting(buf, wait, wake);
  }
  portWrite write(std::span<const uint8_t> packet, std::chrono::nanoseconds limit) override {
    const portWrite w = port_->write(packet, limit);
    std::lock_guard<std::mutex> lock(mu_);
    freeAt_ = std::max(freeAt_, std::chrono::steady_clock::now()) +
              static_cast<int64_t>(packet.size()) * kByteTime;
    return w;
  }
  bool hungUp() override { return port_->hungUp(); }
  size_t queuedForWire() override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto left = freeAt_ - std::chrono::steady_clock::now();
    const int64_t onLine = left.count() > 0 ? (left + kByteTime - 1ns) / kByteTime : 0;
    return onLine > kHidden ? static_cast<size_t>(onLine - kHidden) : 0;
  }
  void pulseReset() override { port_->pulseReset(); }
  void cancelWrites() override { port_->cancelWrites(); }

 private:
  static constexpr std::chrono::nanoseconds kByteTime{10'000'000'000LL / 921600};
  static constexpr int64_t kHidden = 256;
  std::unique_ptr<serialPort> port_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point freeAt_;
};

// One writer floods the line with full speech packets; another writes a packet now and then.
// When the line has room the turn goes round the writers then waiting, so the second writer's
// packet goes out behind at most the flood's packet already being written, never behind one
// that was merely waiting for the line when it asked. So it is on a pseudo-terminal, which
// shows no output queue, and behind a USB adapter, whose queue hides what its buffer took.
class portTurnsTest : public ::testing::TestWithParam<bool> {};

TEST_P(portTurnsTest, AWriterWaitsBehindAtMostThePacketBeingWritten) {
  ptyPair pty;
  rigOptions options = rigOptions().realPort(pty.slavePath());
  if (GetParam()) {
    options.portOpenedBy([](const std::string& path, int32_t baud, std::unique_ptr<serialPort>& out) {
      std::unique_ptr<serialPort> tty;
      failure f = openTermiosPort(path, baud, tty);
      if (!f) out = std::make_unique<behindUsbAdapter>(std::move(tty));
      return f;
    });
  }
  rig r(std::move(options));
  answeringChip chip(pty, r);
  constexpr int kProbes = 25;
  bytes flood(327, 0x55);
  flood[0] = 0x61, flood[1] = 0x01, flood[2] = 0x43, flood[3] = 0x02;
  std::atomic<bool> flooding{true};
  std::atomic<int> floodWritten{0};
  std::thread flooder([&] {
    while (flooding) {
      r.serial().write(flood, 0x40);
      ++floodWritten;
    }
  });
  std::vector<int> writtenWhenAsked;
  writtenWhenAsked.reserve(kProbes);
  std::thread prober([&] {
    // A first write of the prober's own takes the write path's first-run costs (under the
    // board's emulator, translating it), during which the flood goes on; it is not measured.
    r.serial().write(bytes{0x61, 0x00, 0x02, 0x00, 0x77, 0xFF}, 0x41);
    for (int k = 0; k < kProbes; ++k) {
      std::this_thread::sleep_for(9ms);
      writtenWhenAsked.push_back(floodWritten.load());
      r.serial().write(bytes{0x61, 0x00, 0x02, 0x00, 0x77, static_cast<uint8_t>(k)}, 0x41);
    }
    flooding = false;
  });
  prober.join();
  flooder.join();
  const bytes wire = chip.wireOnceQuiet(300ms);

  int floodBefore = 0, probe = 0, behindOne = 0;
  bool warmedUp = false;
  for (size_t off = 0; off < wire.size();) {
    ASSERT_EQ(wire[off], 0x61) << "at byte " << off;
    if (wire[off + 3] == 0x02) {
      ++floodBefore;
      off += flood.size();
      continue;
    }
    if (!warmedUp) {
      ASSERT_EQ(wire[off + 5], 0xFF) << "the unmeasured first write comes first";
      warmedUp = true;
      off += 6;
      continue;
    }
    ASSERT_LT(probe, kProbes);
    const int behind = floodBefore - writtenWhenAsked[static_cast<size_t>(probe)];
    EXPECT_LE(behind, 1) << "probe " << probe;
    behindOne += behind == 1;
    ++probe;
    off += 6;
  }
  EXPECT_EQ(probe, kProbes);
  // Only a probe that came while the flood's write was under way waits behind it.
  EXPECT_LE(behindOne, kProbes / 5) << "probes waited behind a flood packet that only waited";
}

INSTANTIATE_TEST_SUITE_P(port, portTurnsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "behindUsbAdapter" : "pty"; });

// The wire time of n bytes at 921600 baud, 8N1, exactly: 10850.69 ns a byte.
std::chrono::nanoseconds wire(int64_t n) {
  return std::chrono::nanoseconds(n * 10 * 1'000'000'000LL / 921600);
}

TEST(lineClockTest, KeepsAboutOnePacketOnTheLine) {
  using clock = lineClock::clock;
  lineClock line(921600);
  const clock::time_point t0{std::chrono::seconds(100)};
  EXPECT_EQ(line.waitBeforeWrite(t0), clock::duration::zero());  // an idle line
  line.wrote(1000, t0);
  EXPECT_EQ(line.waitBeforeWrite(t0), wire(1000) - wire(lineClock::kAllowanceBytes));
  EXPECT_EQ(line.waitBeforeWrite(t0 + wire(1000)), clock::duration::zero());
  line.wrote(300, t0 + wire(500));  // queued behind the 500 bytes still on the line
  EXPECT_EQ(line.freeAt(), t0 + wire(1300));
  line.wrote(10, t0 + std::chrono::seconds(5));  // after an idle spell the line starts afresh
  EXPECT_EQ(line.freeAt(), t0 + std::chrono::seconds(5) + wire(10));
  EXPECT_EQ(lineClock(0).waitBeforeWrite(t0), clock::duration::zero());
}

// A byte takes 10850.69 ns at 921600 baud. Rounded to 10850 per byte the account would run
// 64 ppm fast and lose 5.9 bytes of every second at full load; kept exactly, a second's worth of
// bytes written one at a time takes a second to the nanosecond, and an hour's an hour.
TEST(lineClockTest, TheAccountDoesNotDriftByteByByte) {
  using clock = lineClock::clock;
  const clock::time_point t0{std::chrono::seconds(100)};
  struct testCase {
    int64_t bytesPerWrite;
    int64_t writes;
    clock::duration total;
  };
  const testCase cases[] = {
      {1, 92160, std::chrono::seconds(1)},           // 921600 bits, one byte at a time
      {327, 1, std::chrono::nanoseconds(3548177)},   // a speech packet: 3548177.08 ns
      {327, 3, std::chrono::nanoseconds(10644531)},  // three: rounded once, not three times
      {160, 576 * 3600, std::chrono::hours(1)},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytesPerWrite) + " bytes x " + std::to_string(c.writes));
    lineClock line(921600);
    for (int64_t i = 0; i < c.writes; ++i) line.wrote(static_cast<size_t>(c.bytesPerWrite), t0);
    EXPECT_EQ(line.freeAt() - t0, c.total);
  }
  EXPECT_EQ(lineClock(921600).wireTime(1), std::chrono::nanoseconds(10850));
  EXPECT_EQ(lineClock(921600).wireTime(1000), std::chrono::nanoseconds(10850694));
}

// ---------------------------------------------------------------------------------------------
// A lost device

// A device that goes away and comes back under the same path (a symbolic link, as udev keeps
// for a USB adapter): the port is closed and announced, writes in the meantime are counted
// rather than printed, and the device that comes back is set up and discovered afresh; once
// it answers, it gets back its packet mode and every channel's rate.
TEST(lostPortTest, ALostDeviceIsReopenedWhenItsPathComesBack) {
  ptyPair pty;
  tempDir dir;
  const std::string link = dir.path() + "/chip";
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  rig r(rigOptions().realPort(link));
  auto now = std::chrono::steady_clock::time_point(std::chrono::seconds(1000));
  r.control().setClock([&] { return now; });
  r.fromHost(1, {0x00});  // host 1 is a client: it would see a stray reply
  {
    writerLock lock(infoMu);
    info.ambeFound = true;
    info.ratep2[0] = 0x04;  // a host changed channel 0x41's rate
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
  const bytes discovery = {0x61, 0x00, 0x01, 0x00, 0x40, 0x61, 0x00, 0x04, 0x00, 0x3F,
                           0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00, 0x41, 0x61, 0x00,
                           0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14, 0x61, 0x00, 0x01, 0x00,
                           0x42, 0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14, 0x61,
                           0x00, 0x01, 0x00, 0x30, 0x61, 0x00, 0x01, 0x00, 0x31};
  EXPECT_EQ(again.receive(discovery.size()), discovery);

  // The chip answers: its state comes back, and the outage is summed up.
  now += std::chrono::milliseconds(2500);
  CaptureStdout();
  again.send({0x61, 0x00, 0x06, 0x00, 0x30, 'A', 'M', 'B', 'E', 0x00});
  ASSERT_TRUE(again.pending(2000ms));
  r.readStep();
  EXPECT_EQ(GetCapturedStdout(),
            "Chip answering again after 2.5 s: 2 packets lost\nProduct ID: AMBE\n");
  rateSlot changed = kDefaultRate;
  changed[0] = 0x04;
  EXPECT_EQ(again.receive(11 + 8 + 3 * 37),
            concat({{0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00},
                    {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14},
                    initPacket(0x40, kDefaultRate),
                    initPacket(0x41, changed),
                    initPacket(0x42, kDefaultRate)}));
  EXPECT_TRUE(r.toHost(1) == std::nullopt);  // the answer to discovery goes to no host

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
