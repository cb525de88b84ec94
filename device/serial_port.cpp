// The chip's real serial port: a tty opened exclusive, raw, 921600 8N1, no flow control,
// non-blocking: the reader waits in poll, and a writer waits for room with a deadline, so
// that an adapter that stops taking bytes cannot hold a writer for ever.
//
// A fresh tty (a pseudo-terminal especially) starts in cooked mode with echo, CR/NL mapping and
// output post-processing, and cfmakeraw() leaves stop bits, RTS/CTS, CLOCAL/CREAD and
// VMIN/VTIME as they were; every line setting is therefore set here by name. DTR and RTS are
// never touched: they stay as opening the device leaves them.
#include "device/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "device/port_latency.h"
#include "settings/write_all.h"

namespace duskvale {

namespace {

// The longest a plain read waits for the chip before the reader looks at its deadlines.
constexpr std::chrono::milliseconds kReadWait{100};
// How long a reset holds the break and the dropped DTR and RTS: a break of a quarter second,
// as tcsendbreak(fd, 0) sends at the least.
constexpr std::chrono::milliseconds kResetPulse{250};

error invalidPort(const char* detail, int errnum) {
  return error{std::string("Invalid serial port: ") + detail + ": " + osErrorText(errnum)};
}

// The termios speed constant for a baud rate, or nothing for a rate the kernel cannot name.
std::optional<speed_t> speedOf(int32_t baud) {
  struct rate {
    int32_t baud;
    speed_t speed;
  };
  static constexpr rate kRates[] = {
      {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
      {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
  };
  for (const rate& r : kRates) {
    if (r.baud == baud) return r.speed;
  }
  return std::nullopt;
}

// Closes the descriptor on every way out unless it is released.
class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Non-blocking, so that the open never waits for a carrier, and it stays so (see writeAllBefore).
//
// Exclusive use (TIOCEXCL) does not stop root, so a second daemon started with sudo on the
// same device would share the line with the first. An advisory lock on the device, held as
// long as the descriptor is open, stops it before it has changed anything: the lock is taken
// right after the open, before any line setting is read or written. Tools that honour such
// locks (flock(1), some terminal programs) are kept out the same way.
std::optional<int> openDevice(const std::string& path, error& err) {
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    // Only a lock held elsewhere refuses the port: where locks cannot be had at all, the
    // exclusive use alone has to do.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return fd;
    ::close(fd);
    err = error{"Serial port busy"};
    return std::nullopt;
  }
  int e = errno;
  if (e == EBUSY) {
    err = error{"Serial port busy"};
  } else if (e == EACCES) {
    err = error{"Permission denied"};
  } else {
    err = error{osErrorText(e)};
  }
  return std::nullopt;
}

// Raw mode: no echo, no line editing, no signal characters, no input translation or flow
// control characters, no output post-processing; a read returns as soon as one byte is there.
failure setRawMode(int fd, termios& t) {
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR |
                                      IGNCR | ICRNL | IUCLC | IXON | IXOFF | IXANY | IMAXBEL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) return invalidPort("error setting term settings", errno);
  return std::nullopt;
}

// 8 data bits, no parity, 1 stop bit, no RTS/CTS, receiver on, modem lines ignored, `speed`
// both ways. tcsetattr succeeds when any part of a request took, so the result is read back.
failure setLineFormat(int fd, termios& t, speed_t speed) {
  constexpr tcflag_t kCleared = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  constexpr tcflag_t kSet = CS8 | CLOCAL | CREAD;
  t.c_cflag &= ~kCleared;
  t.c_cflag |= kSet;
  if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0 ||
      tcsetattr(fd, TCSANOW, &t) != 0) {
    return invalidPort("error configuring port", errno);
  }
  termios got{};
  if (tcgetattr(fd, &got) != 0) return invalidPort("error configuring port", errno);
  if (cfgetispeed(&got) != speed || cfgetospeed(&got) != speed ||
      (got.c_cflag & (kCleared | kSet)) != kSet) {
    return invalidPort("error configuring port", EINVAL);
  }
  return std::nullopt;
}

// Everything after the open; the caller closes the descriptor when this fails.
failure configure(int fd, int32_t baud) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return invalidPort("error getting term settings", errno);
  // Other opens of the device are refused as busy while the daemon holds it.
  if (ioctl(fd, TIOCEXCL) != 0) return invalidPort("error setting term settings", errno);
  if (failure f = setRawMode(fd, t)) return f;
  std::optional<speed_t> speed = speedOf(baud);
  if (!speed) return invalidPort("error configuring port", EINVAL);
  return setLineFormat(fd, t, *speed);
}

// An open, set-up tty. The descriptor never changes while the object lives, so a read on the
// reader thread and a write on another may run at the same moment.
class termiosPort final : public serialPort {
 public:
  termiosPort(int fd, int cancel) : fd_(fd), cancel_(cancel) {}
  ~termiosPort() override {
    // Closing a UART waits until its output has drained (up to half a minute): what is still
    // queued is thrown away first.
    tcflush(fd_, TCOFLUSH);
    ::close(fd_);
    ::close(cancel_);
  }
  termiosPort(const termiosPort&) = delete;
  termiosPort& operator=(const termiosPort&) = delete;

  portRead read(std::span<uint8_t> buf) override { return readWaiting(buf, kReadWait, -1); }

  portRead readWaiting(std::span<uint8_t> buf, std::chrono::milliseconds wait,
                       int wake) override {
    // A chip that has gone silent must not keep the reader from its deadlines.
    pollfd pfd[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    const int ready = poll(pfd, wake >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    if (ready > 0 && (pfd[1].revents & POLLIN) != 0) {
      uint64_t woken = 0;
      ssize_t ignored = ::read(wake, &woken, sizeof woken);  // empties the eventfd
      (void)ignored;
    }
    if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && pfd[0].revents == 0)) {
      return portRead{0, 0, true};
    }
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return portRead{static_cast<size_t>(n), 0};
      if (errno == EAGAIN || errno == EWOULDBLOCK) return portRead{0, 0};
      if (errno != EINTR) return portRead{0, errno};
    }
  }

  portWrite write(std::span<const uint8_t> packet, std::chrono::nanoseconds limit) override {
    if (cancelled_.load()) return portWrite{ECANCELED};
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    // ETIMEDOUT when the device stopped taking bytes (a wedged adapter, a terminal whose far
    // end no longer reads), ECANCELED when the port is being closed.
    return portWrite{writeAllBefore(fd_, packet, deadline, cancel_)};
  }

  // A pty whose other side has closed, or a device that went away, reads 0 bytes at once and
  // reports the hang-up to poll.
  bool hungUp() override {
    pollfd pfd{fd_, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  // tcsendbreak would wait for the output queue to drain first, which a wedged adapter never
  // does: the queue is thrown away, and the break is raised and cleared by the clock, together
  // with DTR and RTS.
  void pulseReset() override {
    tcflush(fd_, TCOFLUSH);
    const bool breakRaised = ioctl(fd_, TIOCSBRK) == 0;
    int lines = TIOCM_DTR | TIOCM_RTS;
    const bool linesDropped = ioctl(fd_, TIOCMBIC, &lines) == 0;
    if (breakRaised || linesDropped) std::this_thread::sleep_for(kResetPulse);
    if (breakRaised) ioctl(fd_, TIOCCBRK);
    if (linesDropped) ioctl(fd_, TIOCMBIS, &lines);
  }

  void cancelWrites() override {
    cancelled_.store(true);
    const uint64_t one = 1;
    ssize_t ignored = ::write(cancel_, &one, sizeof one);
    (void)ignored;
    tcflush(fd_, TCOFLUSH);
  }

  // What the driver still holds for the wire; a pseudo-terminal always says 0.
  size_t queuedForWire() override {
    int queued = 0;
    return ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
  }

  int fd() const { return fd_; }

 private:
  const int fd_;
  const int cancel_;  // an eventfd: readable once cancelWrites was called
  std::atomic<bool> cancelled_{false};
};

}  // namespace

failure openTermiosPort(const std::string& path, int32_t baud, std::unique_ptr<serialPort>& out) {
  return openTermiosPortWith(path, baud, out, portLatency::process());
}

failure openTermiosPortWith(const std::string& path, int32_t baud,
                            std::unique_ptr<serialPort>& out, portLatency& latency) {
  error openErr;
  std::optional<int> opened = openDevice(path, openErr);
  if (!opened) return openErr;
  fdGuard guard(*opened);
  if (failure f = configure(guard.get(), baud)) return f;
  const int cancel = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return invalidPort("error configuring port", errno);
  // On every open, the first and each reopen: a replugged adapter has forgotten the request.
  latency.lower(guard.get(), path);
  out = std::make_unique<termiosPort>(guard.release(), cancel);
  return std::nullopt;
}

int termiosPortFd(const serialPort& port) {
  const auto* tty = dynamic_cast<const termiosPort*>(&port);
  return tty != nullptr ? tty->fd() : -1;
}

}  // namespace duskvale
