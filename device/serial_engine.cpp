// The serial engine's reader, reassembler and writer. Opening the port lives in serial_port.cpp,
// what the daemon says to the chip in device_control.cpp.
#include "device/serial_engine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "debuglog/console.h"
#include "settings/info.h"
#include "voice/conversion.h"

namespace duskvale {

namespace {

using std::chrono::milliseconds;

constexpr size_t kReadBufferSize = 1024;        // bytes per read
constexpr milliseconds kEmptyReadPause{10};     // after a read that delivered nothing
constexpr milliseconds kFirstErrorPause{10};    // after the first of a run of read errors
constexpr milliseconds kLongestErrorPause{1000};
constexpr milliseconds kReopenInterval{1000};   // between attempts to open a lost device

// Read errors that mean the device itself has gone (a USB adapter unplugged, a board glitch).
bool deviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

// After a read of 0 bytes: whether the port has hung up (the other end closed, the device went
// away), rather than merely having had nothing to give this time.
bool hungUp(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Hands every byte of `p` to the device; 0, or the errno of the failure. The port blocks, so
// a short write only means "go on"; should the driver still say EAGAIN, wait until it can take
// more rather than lose the rest of the packet.
int writeAll(int fd, std::span<const uint8_t> p) {
  size_t off = 0;
  while (off < p.size()) {
    ssize_t n = ::write(fd, p.data() + off, p.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return errno;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

}  // namespace

std::unique_ptr<serialEngine> newSerialEngine() { return std::make_unique<serialEngine>(); }

serialEngine::~serialEngine() {
  int fd = port_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void serialEngine::link(udpServer& u1, udpServer& u2, udpServer& u3, ambeConversion& conv) {
  u1_ = &u1;
  u2_ = &u2;
  u3_ = &u3;
  conv_ = &conv;
}

void serialEngine::write(std::span<const uint8_t> p) {
  std::lock_guard lock(mu_);
  int fd = port_.load();
  if (fd < 0) {
    // While a lost device is away, hosts keep talking; a line per packet would drown the
    // console, so the packets are only counted and reported when the device is back.
    if (lost_) {
      ++droppedWhileLost_;
    } else {
      consoleLine("Comport is nil");
    }
    return;
  }
  if (int err = writeAll(fd, p); err != 0) {
    consoleLine("Error in writing to serial:", osErrorText(err));
  }
}

void serialEngine::run() {
  std::array<uint8_t, kReadBufferSize> buf;  // the one buffer, reused for every read
  for (;;) {
    milliseconds pause = lost_ ? reopenOnce() : readOnce(buf);
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

milliseconds serialEngine::readOnce(std::span<uint8_t> buf) {
  int fd = port_.load();
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n < 0) {
    int err = errno;
    if (err == EINTR) return milliseconds{0};
    // Nothing takes errors out of the queue; offer() drops the ones that find it full.
    readErrCh.offer(error{osErrorText(err)});
    if (deviceGone(err)) return losePort(osErrorText(err));
    // The growing pause keeps a port that fails at once from costing a whole core.
    readErrorPause_ = readErrorPause_.count() == 0
                          ? kFirstErrorPause
                          : std::min(readErrorPause_ * 2, kLongestErrorPause);
    return readErrorPause_;
  }
  readErrorPause_ = milliseconds{0};
  if (n == 0) {
    if (!hungUp(fd)) return kEmptyReadPause;
    error closed{"Port has been closed"};
    readErrCh.offer(closed);
    return losePort(closed.text);
  }
  decodeBytes(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  return milliseconds{0};
}

void serialEngine::decodeBytes(std::span<const uint8_t> bytes) {
  reasm_.feed(bytes, [this](std::span<const uint8_t> p) { dispatch(packet(p)); });
}

milliseconds serialEngine::losePort(const std::string& why) {
  {
    std::lock_guard lock(mu_);
    ::close(port_.exchange(-1));
    lost_ = true;
    droppedWhileLost_ = 0;
  }
  // Said once the port is closed: every write after this line is counted, none fails.
  consoleLine("Serial port lost:", why);
  reasm_.reset();  // a packet cut off by the loss is never completed
  readErrorPause_ = milliseconds{0};
  return kReopenInterval;
}

milliseconds serialEngine::reopenOnce() {
  int fd = -1;
  if (openPort(fd)) return kReopenInterval;
  uint64_t dropped;
  {
    std::lock_guard lock(mu_);
    port_.store(fd);
    lost_ = false;
    dropped = droppedWhileLost_;
  }
  {
    std::unique_lock lock(infoMu);
    info.ambeFound = false;
  }
  consoleLine("Serial port reopened:", std::to_string(dropped) + " packets dropped");
  writeDiscoverySequence();
  return milliseconds{0};
}

void serialEngine::decodeAMBE(uint8_t b) {
  if (std::span<const uint8_t> p = reasm_.push(b); !p.empty()) dispatch(packet(p));
}

void serialEngine::dispatch(const packet& p) {
  switch (typeByte(p.data())) {
    case kTypeControl:
      handleSerialControl(p);
      break;
    case kTypeChannel:
      if (conv_ != nullptr) conv_->toHost(p);
      break;
    case kTypeSpeech:
      if (conv_ != nullptr) conv_->toHostSpeech(p);
      break;
    default:
      consoleLine("Serial parse issue");
      break;
  }
}

}  // namespace duskvale
