// What `duskvale-client status` prints about a running daemon: which daemon it is, the chip, and
// each port with its client, settings and traffic. A pure function of the facts the daemon
// gathers (startup/status.h) and one reading of the counters (health/counters.h); any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "health/counters.h"

namespace duskvale {

struct statusFacts {
  struct daemonPart {
    std::string name;        // as the metrics' daemon label: "A", "config"
    std::string configPath;  // as given on the command line
    std::string version;     // "0.1.0"
    long pid = 0;
    std::string startedAt;  // the wall-clock time of the start, as text
    std::chrono::steady_clock::duration up{};
  } daemon;
  struct chipPart {
    std::string device;              // as configured
    bool found = false;              // has answered its product-ID request since start
    std::string state;               // "answering", "not answering", ... (chipWatch::stateText)
    std::string productId, version;  // as last said; empty before
    // The serial line's use each way over the last `over` (0 to 1 of its capacity); none before
    // two readings a few seconds apart.
    std::optional<double> useToChip, useFromChip;
    std::chrono::seconds over{};
  } chip;
  struct portPart {
    uint8_t channel = 0;
    std::string server;  // "udpServer1"
    int32_t port = 0;
    std::string listening;              // "served", "cannot listen", "not yet listening"
    std::optional<std::string> client;  // "192.0.2.10 port 40000"
    std::array<uint8_t, 12> rate{};
    int8_t gainIn = 0, gainOut = 0;
  };
  std::array<portPart, 3> ports;
};

// The lines, each ending in a newline (the README shows them whole):
//   Daemon A: Duskvale 0.1.0, pid 1234, up 2 h 3 min, since <start>; configuration <file>
//   Chip on /dev/ttyUSB1: answering, found; product ID AMBE3003F; version <text>; line use
//     12.3 % to the chip, 30.1 % back over the last 5 s        (one line)
//   Port 2460 (channel 0x40, udpServer1): served; client 192.0.2.10 port 40000; rate
//     01 30 ... 48; gains 6 dB in, 0 dB out                    (one line)
//     traffic: 1200 datagrams in, 1190 to chip, 1195 to host; round trip p50 7.2 ms p99 9.1 ms
//     drops: 0 refused, 0 at the socket's limit, 0 incomplete, 0 stale, 5 without client
//     last activity: from the host 0.3 s ago, to the host 0.3 s ago
// `now` is the moment of `f`'s reading, against which the last activity is measured.
std::string queryText(const statusFacts& s, const healthFigures& f,
                      std::chrono::steady_clock::time_point now);

// A duration as people say it: "42 s", "5 min 3 s", "2 h 3 min", "3 d 4 h".
std::string durationText(std::chrono::steady_clock::duration d);

}  // namespace duskvale
