// What the fuzz targets share: a quiet console, a pseudo-terminal standing in for the chip's
// serial port, strict splitting of what the daemon writes there, and a loud failure.
//
// Every fuzz target runs on libFuzzer's one thread; nothing here is meant for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// A pseudo-terminal pair in raw mode. The harness reads the master; the code under test opens
// `slavePath`. Our own slave descriptor stays open so the master never reads EIO.
struct pseudoTerminal {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};
pseudoTerminal openPseudoTerminal();

// Splits what the daemon writes to the chip into packets, strictly: by the chip's own rules
// (packet/reassembler.h), with room for the longest packet the daemon writes. A byte those rules
// would throw away (one that cannot start a packet, a header too long for any packet) calls
// fail(). The bytes of an unfinished packet wait for the next call.
class packetSplitter {
 public:
  // Takes `in` and returns every packet that is now whole.
  std::vector<bytes> push(const uint8_t* in, size_t n);
  bool idle() const { return reasm_.held() == 0; }

 private:
  chipLineReassembler reasm_;
};

// The packets the daemon builds itself, to tell them apart from forwarded ones.
bytes setChannelPacket(uint8_t ch);
bytes parityOffPacket();
bytes packetModePacket();
bytes initModePacket(uint8_t ch, const uint8_t* rate12);

}  // namespace duskvale::fuzz
