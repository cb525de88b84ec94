// Helpers for end-to-end tests that run the real daemon on loopback ports and a pty chip.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace duskvale::testing {

// Finds `n` UDP ports that are free right now on both families.
std::vector<uint16_t> freePorts(int n);

// True once something holds UDP `port` on 0.0.0.0.
bool portTaken(uint16_t port);

// Waits up to 5 s for `port` to be taken.
bool waitTaken(uint16_t port);

// A configuration for a daemon on the chip at `comport` with servers on `ports`, followed by
// `extra` (more sections and keys).
std::string daemonConfig(const std::string& comport, const std::vector<uint16_t>& ports,
                         const std::string& extra = "");

// The eight packets of the discovery sequence, as the chip receives them after start-up.
const std::vector<uint8_t>& discoveryBytes();

// The next whole packet the daemon writes to `chip` (its header first, then as many bytes as
// the length field says), or what arrived of it before `timeout`.
std::vector<uint8_t> nextChipPacket(ptyPair& chip,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Whether `p` is one of the packets the daemon writes of its own accord while it looks for a
// chip that does not answer (the discovery's, every 2 s, and the reset of every third attempt).
bool isOwnSearch(const std::vector<uint8_t>& p);
// The next packet the daemon writes to `chip` for a host, past those of its own search: for
// tests whose chip never answers, which may run longer than the search's 2 s on a busy machine.
std::vector<uint8_t> nextHostPacket(ptyPair& chip,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The packets the daemon writes to `chip` for hosts until nothing comes for `quiet`.
std::vector<std::vector<uint8_t>> hostPacketsUntilQuiet(ptyPair& chip,
                                                        std::chrono::milliseconds quiet);

// The real daemon on a pseudo-terminal that plays the chip, its three servers on free ports.
// Tests derive from it (or hold one) and call `start`.
class daemonOnChip {
 public:
  daemonOnChip() = default;
  daemonOnChip(const daemonOnChip&) = delete;
  daemonOnChip& operator=(const daemonOnChip&) = delete;
  // Ends the daemon and checks that it wrote nothing to standard error, where a sanitizer's
  // report would land.
  ~daemonOnChip();

  // Starts the daemon with `extra` configuration lines and returns once the chip has the
  // discovery sequence and the three ports listen.
  void start(const std::string& extra = "", const processOptions& options = {});
  // Only starts it, and waits for nothing. The servers take `ports`, or three fresh ports when
  // the test has not set them.
  void launch(const std::string& extra = "", const processOptions& options = {});

  ptyPair chip;
  tempDir dir;
  std::vector<uint16_t> ports;
  std::unique_ptr<process> daemon;
};

}  // namespace duskvale::testing
