/*
 * Gives fuzz targets a bridge whose serial port is a pair of memory buffers. A target queues the
 * chip's bytes in a chipLine and builds the bridge on it; what the bridge writes to the port
 * gathers in the same chipLine, where packetSplitter can cut it into packets to compare with the
 * expected ones built in oracle. A broken invariant ends the process through fail.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "host/udp_server_test_hooks.h"

namespace duskvale::fuzz {

// Redirects only descriptor 1, so what fail prints on stderr still shows.
void silenceConsole() {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::dup2(fd, 1);
  ::close(fd);
}

std::string hex(const bytes& b) {
  std::string out;
  // Two digits, a space and the terminating null fill it exactly.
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
  // The abort is what makes libFuzzer count the input as a crash.
  std::abort();
}

namespace {

// Holds the chipLine by reference, so the line must outlive the port and the bridge that owns it.
class inMemorySerialPort final : public serialPort {
 public:
  explicit inMemorySerialPort(chipLine& line) : line_(line) {}

  portRead read(std::span<uint8_t> buf) override {
    if (line_.reads.empty()) return portRead{};
    bytes& next = line_.reads.front();
    // A chunk longer than the buffer is handed out in pieces: 10 bytes read through a 4-byte
    // buffer arrive as 4, 4 and 2. One read never joins two chunks.
    const size_t n = std::min(next.size(), buf.size());
    std::copy_n(next.begin(), n, buf.begin());
    next.erase(next.begin(), next.begin() + static_cast<long>(n));
    if (next.empty()) line_.reads.pop_front();
    return portRead{n, 0};
  }
  portWrite write(std::span<const uint8_t> p, std::chrono::nanoseconds) override {
    line_.written.insert(line_.written.end(), p.begin(), p.end());
    return {};
  }
  bool hungUp() override { return false; }

 private:
  chipLine& line_;
};

}  // namespace

std::unique_ptr<bridge> bridgeOn(chipLine& line) {
  bridgePlatform platform;
  platform.openPort = inMemoryPort(line);
  std::unique_ptr<bridge> b = buildBridge(platform);
  serialEngine::testHooks::unpaced(b->serial);
  if (failure err = b->serial.openCom()) fail("openCom: " + err->text);
  // No reader runs while a host's packet is handled, so the chip's verdict on a rate never
  // comes in time: waiting for it would only slow every input down.
  for (int n = 1; n <= 3; ++n) {
    udpServer::testHooks::setRateVerdictWait(b->hosts.server(n), std::chrono::milliseconds{0});
  }
  return b;
}

portOpener inMemoryPort(chipLine& line) {
  return [&line](const std::string&, int32_t, std::unique_ptr<serialPort>& out) -> failure {
    out = std::make_unique<inMemorySerialPort>(line);
    return std::nullopt;
  };
}

std::vector<bytes> packetSplitter::push(const bytes& in) {
  std::vector<bytes> out;
  // The count is a running total, so only its growth during this call matters.
  const uint64_t before = reasm_.discarded();
  reasm_.feed(in, [&](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  if (reasm_.discarded() != before) {
    fail("the daemon wrote bytes that are no whole packet to the chip", in);
  }
  return out;
}

namespace oracle {

bytes setChannel(uint8_t ch) { return {0x61, 0x00, 0x01, 0x00, ch}; }
bytes parityOff() { return {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14}; }
bytes packetMode() { return {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00}; }
bytes productIdRequest() { return {0x61, 0x00, 0x01, 0x00, 0x30}; }
bytes versionRequest() { return {0x61, 0x00, 0x01, 0x00, 0x31}; }

// Bytes 1 and 2 hold the count of bytes after the first four: 0x0021 is 33, from 10 here, 12 from
// `rate12` and 11 in the tail. `rate12` must point to at least 12 bytes.
bytes initMode(uint8_t ch, const uint8_t* rate12) {
  bytes p = {0x61, 0x00, 0x21, 0x00, ch, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00, 0x0A};
  p.insert(p.end(), rate12, rate12 + 12);
  const bytes tail = {0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  p.insert(p.end(), tail.begin(), tail.end());
  return p;
}

}  // namespace oracle

}  // namespace duskvale::fuzz
