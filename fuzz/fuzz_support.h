// What the fuzz targets share: a quiet console, an in-memory serial line standing in for the
// chip's port, strict splitting of what the daemon writes there, a loud failure, and the
// harness's own spelling of the packets the daemon builds.
//
// Every fuzz target runs on libFuzzer's one thread; nothing here is meant for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "device/serial_port.h"
#include "device/serial_engine_test_hooks.h"
#include "startup/bridge.h"
#include "packet/reassembler.h"

namespace duskvale::fuzz {

using bytes = std::vector<uint8_t>;

// Points file descriptor 1 at /dev/null: the daemon's console lines would only slow the
// fuzzer down and bury its own report.
void silenceConsole();

// Reports a broken invariant on standard error and aborts, so libFuzzer saves the input.
[[noreturn]] void fail(const std::string& what, const bytes& detail = {});

// Hex dump for failure messages: "61 00 01 ".
std::string hex(const bytes& b);

// The chip's end of an in-memory serial line. The harness queues what the chip sends, one read
// at a time, and takes what the daemon wrote. Unlike a pseudo-terminal, the port can be opened
// again for every input without root (the daemon's open makes a terminal exclusive), a read
// delivers exactly what was queued for it, and a write has arrived when it returns.
struct chipLine {
  std::deque<bytes> reads;  // what each coming read delivers, oldest first
  bytes written;            // every byte the daemon wrote, in order
};
// Opens the port on `line`, whatever the path and baud rate; the line outlives the port.
portOpener inMemoryPort(chipLine& line);
// The daemon's own bridge with its serial port open on `line`, unpaced (nothing waits for a
// line that is not there); the sockets are real and not yet listening.
std::unique_ptr<bridge> bridgeOn(chipLine& line);

// Splits what the daemon writes to the chip into packets, strictly: by the chip's own rules
// (packet/reassembler.h), with room for the longest packet the daemon writes. A byte those rules
// would throw away (one that cannot start a packet, a header too long for any packet) calls
// fail(). The bytes of an unfinished packet wait for the next call.
class packetSplitter {
 public:
  // Takes `in` and returns every packet that is now whole.
  std::vector<bytes> push(const bytes& in);
  bool idle() const { return reasm_.held() == 0; }

 private:
  chipLineReassembler reasm_;
};

// The packets the daemon builds itself, spelled out here byte for byte as the chip's protocol
// has them, not taken from packet/commands.h: the targets check what the daemon wrote against
// these, and an expectation taken from the code under test would agree with a wrong byte there.
namespace oracle {
bytes setChannel(uint8_t ch);
bytes parityOff();
bytes packetMode();
bytes productIdRequest();
bytes versionRequest();
inline constexpr size_t kInitModeSize = 37;
inline constexpr size_t kInitRateAt = 14;  // the 12 rate bytes
bytes initMode(uint8_t ch, const uint8_t* rate12);
}  // namespace oracle

}  // namespace duskvale::fuzz
