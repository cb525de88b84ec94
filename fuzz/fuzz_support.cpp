#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace duskvale::fuzz {

void silenceConsole() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::close(fd);
}

std::string hex(const bytes& b) {
  std::string out;
  char two[4];
  for (uint8_t x : b) {
    std::snprintf(two, sizeof two, "%02X ", x);
    out += two;
  }
  return out;
}

void fail(const std::string& what, const bytes& detail) {
  std::fprintf(stderr, "INVARIANT BROKEN: %s\n", what.c_str());
  if (!detail.empty()) std::fprintf(stderr, "  bytes: %s\n", hex(detail).c_str());
  std::fflush(stderr);
  std::abort();
}

pseudoTerminal openPseudoTerminal() {
  pseudoTerminal t;
  char name[256] = {};
  if (openpty(&t.master, &t.slave, name, nullptr, nullptr) != 0) fail("openpty failed");
  t.slavePath = name;
  for (int fd : {t.master, t.slave}) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
  }
  ::fcntl(t.master, F_SETFD, FD_CLOEXEC);
  ::fcntl(t.slave, F_SETFD, FD_CLOEXEC);
  return t;
}

std::vector<bytes> packetSplitter::push(const uint8_t* in, size_t n) {
  std::vector<bytes> out;
  const uint64_t before = reasm_.discarded();
  reasm_.feed(std::span<const uint8_t>(in, n),
              [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  if (reasm_.discarded() != before) {
    fail("the daemon wrote bytes that are no whole packet to the chip", bytes(in, in + n));
  }
  return out;
}

bytes setChannelPacket(uint8_t ch) { return {0x61, 0x00, 0x01, 0x00, ch}; }
bytes parityOffPacket() { return {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14}; }
bytes packetModePacket() {
  return {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
}

bytes initModePacket(uint8_t ch, const uint8_t* rate12) {
  bytes p = {0x61, 0x00, 0x21, 0x00, ch, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00, 0x0A};
  p.insert(p.end(), rate12, rate12 + 12);
  bytes tail = {0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

}  // namespace duskvale::fuzz
