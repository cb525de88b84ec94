// duskvale-chipsim: the chip simulator program. It plays the chip on the master side of a
// pseudo-terminal; the daemon opens the slave side as its serial port. See --help.
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "packet/reassembler.h"
#include "tools/chipsim/chipsim.h"

namespace {

using namespace duskvale::chipsim;
using clockType = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;  // bytes per read from the master
constexpr long kBitsPerByte = 10;         // 8N1: start bit, 8 data bits, stop bit

// The link to remove when a signal ends the simulator; set once before handlers run.
char gLinkPath[PATH_MAX] = {};

void stopOnSignal(int) {
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  _exit(0);
}

[[noreturn]] void fail(const std::string& what, int errnum) {
  std::string line = "duskvale-chipsim: " + what;
  if (errnum != 0) line += std::string(": ") + std::strerror(errnum);
  line += "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  _exit(1);
}

// Raw 8N1 at 921600 without flow control, on either side of the pair: no byte of a packet
// may be mapped, echoed or taken as a control character.
void makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail("tcgetattr", errno);
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B921600);
  cfsetospeed(&t, B921600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr", errno);
}

// Points `link` at `target`, replacing whatever is there in one step.
void keepLink(const std::string& link, const std::string& target) {
  if (link.size() >= sizeof gLinkPath) fail("link path too long", 0);
  std::string tmp = link + ".tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) fail("symlink " + tmp, errno);
  // Known to the signal handler before it exists, so no moment leaves it behind.
  std::memcpy(gLinkPath, link.c_str(), link.size() + 1);
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    gLinkPath[0] = '\0';  // the old link, if any, is not ours to remove
    fail("rename to " + link, e);
  }
}

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) fail("write to terminal", w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The simulator's transmit line. Paced, a batch of bytes is handed over when its last byte
// would have left a real line; the line stays busy until then. A batch that was ready while the
// line was still busy follows the one before it back to back, as in a UART's queue: the line's
// schedule runs from when each batch was ready, never from when a late wake-up got round to
// it, so oversleeping delays a batch but does not slow the line.
class line {
 public:
  line(int fd, long baud) : fd_(fd), baud_(baud) {}

  void send(std::vector<uint8_t>& out, clockType::time_point readyAt) {
    if (out.empty()) return;
    if (baud_ > 0) {
      auto wire = std::chrono::nanoseconds(static_cast<int64_t>(out.size()) * kBitsPerByte *
                                           1'000'000'000 / baud_);
      freeAt_ = std::max(readyAt, freeAt_) + wire;
      std::this_thread::sleep_until(freeAt_);
    }
    writeAll(fd_, out.data(), out.size());
    out.clear();
  }

 private:
  int fd_;
  long baud_;
  clockType::time_point freeAt_{};
};

[[noreturn]] void serve(int master, const options& opt) {
  duskvale::chipReassembler frames;
  chip sim(opt.echo);
  line tx(master, opt.baud);
  // Without pacing or delays the answers to one chunk leave in one write; otherwise each
  // answer leaves when it is ready.
  const bool eachAlone = opt.baud > 0 || opt.codecDelayUs > 0;
  const auto delay = std::chrono::microseconds(opt.codecDelayUs);
  std::vector<uint8_t> in(kReadChunk);
  std::vector<uint8_t> out;
  out.reserve(kReadChunk);
  for (;;) {
    ssize_t n = read(master, in.data(), in.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read from terminal", errno);
    // Every packet of this read was in by now; a codec delay makes its answer ready later.
    auto readyAt = clockType::now();
    frames.feed(std::span<const uint8_t>(in.data(), static_cast<size_t>(n)),
                [&](std::span<const uint8_t> packet) {
                  bool frame = sim.answer(packet, out);
                  if (frame && delay.count() > 0) {
                    std::this_thread::sleep_for(delay);
                    readyAt = clockType::now();
                  }
                  if (eachAlone) tx.send(out, readyAt);
                });
    tx.send(out, readyAt);
  }
}

void installSignals() {
  struct sigaction sa{};
  sa.sa_handler = stopOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  std::string err;
  if (!parseArgs(argc, argv, opt, err)) {
    std::fprintf(stderr, "duskvale-chipsim: %s\n\n%s", err.c_str(), helpText());
    return 2;
  }
  if (opt.help) {
    std::fputs(helpText(), stdout);
    return 0;
  }
  installSignals();
  // Paced output wakes at each packet's wire time; the default timer slack (50 us) would add
  // up to that much to every one.
  if (opt.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) fail("openpty", errno);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The slave stays open for good: with no slave descriptor the master's reads fail with EIO
  // whenever the daemon has the port closed. It is never read, so it takes no bytes away.
  makeRaw(master);
  makeRaw(slave);
  if (!opt.link.empty()) keepLink(opt.link, name);

  std::string first = std::string(name) + "\n";
  writeAll(STDOUT_FILENO, reinterpret_cast<const uint8_t*>(first.data()), first.size());
  serve(master, opt);
}
