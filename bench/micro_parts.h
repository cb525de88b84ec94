// Shared parts of the micro-benchmarks: packets, the daemon's objects wired as the daemon wires
// them, and a thread that drains a descriptor.
//
// A benchmark owns its parts; `drain` runs its own thread until `stop`.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "device/serial_engine.h"
#include "host/udp_server.h"
#include "packet/packet.h"
#include "settings/info.h"
#include "voice/conversion.h"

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

// Three channel servers (not listening), the converter and the serial engine (no port yet; it
// opens ports with `openPort`), linked.
struct daemonParts {
  explicit daemonParts(portOpener openPort = openTermiosPort)
      : engine(newSerialEngine(std::move(openPort))) {
    const uint8_t channels[3] = {kChannel0, kChannel1, kChannel2};
    {
      readerLock lock(infoMu);
      for (int i = 0; i < 3; ++i) {
        servers[i] = newUDPServer("udpServer" + std::to_string(i + 1), channels[i], 0,
                                  rateSlotOf(info, channels[i]));
      }
    }
    for (auto& s : servers) s->link(*engine, conv);
    conv.link(*servers[0], *servers[1], *servers[2], *engine);
    engine->link(*servers[0], *servers[1], *servers[2], conv);
  }
  std::unique_ptr<serialEngine> engine;
  ambeConversion conv;
  std::array<std::unique_ptr<udpServer>, 3> servers;
};

}  // namespace duskvale::bench
