// Shared parts of the micro-benchmarks: packets, the daemon's own bridge (startup/bridge.h) on
// the port and sockets a benchmark hands it, an in-memory serial port, and a thread that drains
// a descriptor.
//
// A benchmark owns its parts; `drain` runs its own thread until `stop`.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <benchmark/benchmark.h>

#include "device/serial_port.h"
#include "host/datagram_socket.h"
#include "packet/packet.h"
#include "settings/info.h"
#include "device/serial_engine_test_hooks.h"
#include "startup/bridge.h"

namespace duskvale::bench {

// A speech packet of `total` bytes; with `channel` >= 0 in device framing. `type` may be set to
// something the daemon drops.
inline packet speech(size_t total, int channel = -1, uint8_t type = kTypeSpeech) {
  packet p;
  p.resize(total);
  p[0] = kStartByte;
  p[1] = static_cast<uint8_t>((total - 4) >> 8);
  p[2] = static_cast<uint8_t>((total - 4) & 0xFF);
  p[3] = type;
  size_t at = 4;
  if (channel >= 0) p[at++] = static_cast<uint8_t>(channel);
  p[at++] = 0x00;
  p[at++] = 0xA0;
  for (size_t i = 0; at < total; ++i) p[at++] = static_cast<uint8_t>(i * 37 + 11);
  return p;
}

// Reads and throws away whatever arrives on `fd` until `stop`.
class drain {
 public:
  explicit drain(int fd) : thread_([this, fd] { loop(fd); }) {}
  ~drain() { stop(); }
  drain(const drain&) = delete;
  drain& operator=(const drain&) = delete;
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop(int fd) {
    std::array<uint8_t, 65536> buf;
    pollfd p{fd, POLLIN, 0};
    while (!stop_.load()) {
      if (poll(&p, 1, 50) == 1 && read(fd, buf.data(), buf.size()) <= 0) return;
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A serial port on which every read delivers `fromChip` whole (nothing when it is empty), as
// a chip that answers at once would, and every write goes nowhere.
class replayPort final : public serialPort {
 public:
  explicit replayPort(packet fromChip) : fromChip_(std::move(fromChip)) {}
  portRead read(std::span<uint8_t> buf) override {
    const size_t n = std::min(buf.size(), fromChip_.size());
    std::copy_n(fromChip_.begin(), n, buf.begin());
    return portRead{n, 0};
  }
  portWrite write(std::span<const uint8_t> p, std::chrono::nanoseconds) override {
    benchmark::DoNotOptimize(p.data());
    return {};
  }
  bool hungUp() override { return false; }

 private:
  const packet fromChip_;
};

// Opens a replayPort of `fromChip`, whatever the path.
inline portOpener replaying(packet fromChip) {
  return [fromChip](const std::string&, int32_t, std::unique_ptr<serialPort>& out) -> failure {
    out = std::make_unique<replayPort>(fromChip);
    return std::nullopt;
  };
}

// The daemon's bridge, built by buildBridge as the daemon builds it, on `openPort` and
// `openSocket`; nothing is opened and no thread runs. The channel servers listen, when a
// benchmark lets them, on ports the system chooses.
struct daemonParts {
  explicit daemonParts(portOpener openPort = openTermiosPort,
                       socketOpener openSocket = openUDPSocket)
      : b(build(std::move(openPort), std::move(openSocket))) {}

  // Opens the serial port (info.myCOMPort, "in-memory" when none is set) without the line's
  // time account: a benchmark wants the work per packet, not the wire time. False when it
  // could not be opened.
  bool openUnpaced() {
    {
      writerLock lock(infoMu);
      if (info.myCOMPort.empty()) info.myCOMPort = "in-memory";
    }
    serialEngine::testHooks::unpaced(b->serial);
    return !b->serial.openCom();
  }

  // One step of the serial reader: a read of the port and everything it delivered, through
  // device control and the conversion, to its end.
  void readStep() { serialEngine::testHooks::readOnce(b->serial, readBuf); }

  // udpServer1 (n = 1) to udpServer3.
  udpServer& server(int n) { return b->hosts.server(n); }

  std::unique_ptr<bridge> b;
  std::array<uint8_t, 1024> readBuf;  // as large as the reader's own

 private:
  static std::unique_ptr<bridge> build(portOpener openPort, socketOpener openSocket) {
    {
      writerLock lock(infoMu);
      info.udpPort1 = info.udpPort2 = info.udpPort3 = 0;
    }
    return buildBridge(bridgePlatform{std::move(openPort), std::move(openSocket)});
  }
};

}  // namespace duskvale::bench
