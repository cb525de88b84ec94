// What the fuzz targets share: a quiet console, a pseudo-terminal standing in for the chip's
// serial port, strict splitting of a byte stream into packets, and a loud failure.
//
// Every fuzz target runs on libFuzzer's one thread; nothing here is meant for more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// Splits a byte stream into packets strictly: each must open with 0x61 and carry a length
// field that makes it at most `maxSize` bytes. `pending` keeps the bytes of an unfinished
// packet between calls. On a byte that cannot start a packet, or a length over the limit, it
// calls fail().
class packetSplitter {
 public:
  explicit packetSplitter(size_t maxSize) : maxSize_(maxSize) {}
  // Appends `in` and returns every packet that is now whole.
  std::vector<bytes> push(const uint8_t* in, size_t n);
  bool idle() const { return pending_.empty(); }

 private:
  size_t maxSize_;
  bytes pending_;
};

// The packets the daemon builds itself, to tell them apart from forwarded ones.
bytes setChannelPacket(uint8_t ch);
bytes parityOffPacket();
bytes packetModePacket();
bytes initModePacket(uint8_t ch, const uint8_t* rate12);

}  // namespace duskvale::fuzz
