// The chip simulator's protocol logic, apart from any terminal: the chip's answers to control
// packets, and a small deterministic stand-in codec for data packets. The program (main.cpp)
// wires these to a pseudo-terminal and reassembles what it reads with the daemon's own
// chip-side reassembler (packet/reassembler.h).
//
// Everything here is single-threaded: one simulator loop owns one reassembler and one chip.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "packet/packet.h"

namespace duskvale::chipsim {

// What the command line asks for.
struct options {
  bool help = false;
  bool echo = false;          // return data packets unchanged instead of coding them
  long baud = 0;              // > 0: pace output at the wire time of an 8N1 line at this rate
  long codecDelayUs = 0;      // extra processing time per data frame, in microseconds
  std::string link;           // keep a symbolic link to the terminal at this path
};

// Fills `out` from argv[1..]; false with a message in `err` on a bad command line.
bool parseArgs(int argc, char** argv, options& out, std::string& err);

// The --help text.
const char* helpText();

// The stand-in codec. A speech frame of 160 samples becomes 9 bytes: for each of its eight
// 20-sample segments the segment's RMS level divided by 128 (rounded, at most 255), then the
// number of sign changes in the frame. Decoding makes for each segment a square wave of that
// RMS level whose sign flips every 160 / changes samples (never, with no changes), so a
// decoded frame encodes again to the same eight level bytes.
inline constexpr size_t kFrameSamples = 160;
inline constexpr size_t kFrameBits = 9;
std::array<uint8_t, kFrameBits> encodeFrame(std::span<const int16_t, kFrameSamples> samples);
std::array<int16_t, kFrameSamples> decodeFrame(std::span<const uint8_t, kFrameBits> bits);

// The product ID and version texts the simulated chip reports.
inline constexpr const char* kProductId = "AMBE3003F";
inline constexpr const char* kVersionText = "V120.E100.XXXX.C106.G514.R009.B0010411.C0020208";

// The chip's side of the conversation.
class chip {
 public:
  explicit chip(bool echo) : echo_(echo) {}

  // Appends the chip's answer to `packet` (a whole device-framing packet) to `out`: nothing,
  // or one packet. Returns true when `packet` was a data frame that was answered.
  bool answer(std::span<const uint8_t> packet, std::vector<uint8_t>& out);

  // Data packets that were neither control nor in a layout the chip codes; dropped.
  uint64_t dropped() const { return dropped_; }

 private:
  void answerControl(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  bool encode(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  bool decode(std::span<const uint8_t> p, std::vector<uint8_t>& out);

  bool echo_;
  uint64_t dropped_ = 0;
};

}  // namespace duskvale::chipsim
