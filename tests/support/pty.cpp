/*
 * Opens a pseudo-terminal pair, sets both ends to raw mode and moves bytes through the master end
 * under time limits. A failed open or write is recorded as a test failure rather than thrown, so
 * the test body carries on. The slave end is used here just for its settings and for polling its
 * input queue.
 */
#include "tests/support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace duskvale::testing {

ptyPair::ptyPair() {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  slavePath_ = name;
  // Programs the test starts must not inherit the pair: a master held open by a child would
  // keep the "device" alive after the test closes it.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // In cooked mode the terminal would echo input, translate carriage returns and hold bytes back
  // until a newline, which would corrupt binary packets.
  termios t{};
  tcgetattr(master_, &t);
  cfmakeraw(&t);
  tcsetattr(master_, TCSANOW, &t);
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
}

ptyPair::~ptyPair() {
  closeMaster();
  if (slave_ >= 0) close(slave_);
}

void ptyPair::closeMaster() {
  if (master_ >= 0) close(master_);
  // The -1 turns a second call, such as the destructor's after a test has closed the master, into
  // a no-op instead of closing a reused descriptor.
  master_ = -1;
}

bool ptyPair::pending(std::chrono::milliseconds timeout) const {
  pollfd p{slave_, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN) != 0;
}

void ptyPair::send(const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take just part of the data, so the loop resumes at `off`.
    ssize_t n = ::write(master_, data.data() + off, data.size() - off);
    if (n <= 0) {
      ADD_FAILURE() << "write to pty master failed";
      return;
    }
    off += static_cast<size_t>(n);
  }
}

std::vector<uint8_t> ptyPair::receive(size_t n, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> out;
  // One deadline spans all the reads, so a slow trickle of bytes cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buf[4096];
    // Bytes beyond `n` stay queued for the next call. With n = 5000 the first read asks for 4096,
    // and after a full one the next asks for 904.
    ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

std::vector<uint8_t> ptyPair::drain(std::chrono::milliseconds quiet) {
  std::vector<uint8_t> out;
  for (;;) {
    pollfd p{master_, POLLIN, 0};
    // The quiet time starts again after each chunk.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
    uint8_t buf[4096];
    ssize_t got = ::read(master_, buf, sizeof buf);
    if (got <= 0) return out;
    out.insert(out.end(), buf, buf + got);
  }
}

}  // namespace duskvale::testing
