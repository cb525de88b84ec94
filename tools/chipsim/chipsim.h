// The chip simulator's protocol logic, apart from any terminal: the chip's answers to control
// packets (resets, packet mode, each channel's rate), a small deterministic stand-in codec for
// data packets, and the ways the chip can be made to fail. The program (main.cpp, serve.cpp)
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

// How the simulated chip fails, for testing what the daemon does about it. A count of packets
// counts every packet the chip hears, of any type, answered or not; each failure happens once.
enum class deafEnd {
  reset,   // a packet with a reset field (0x33 or 0x34) brings the chip back
  reopen,  // the port's user closing the port brings it back
  never,   // deaf for good
};
struct faultPlan {
  long deafAfter = -1;          // >= 0: deaf after hearing this many packets
  deafEnd deafUntil = deafEnd::reset;
  long unaskedReadyAfter = -1;  // >= 1: resets itself unasked after hearing this many packets
  long deafFirstMs = 0;         // deaf for this long after the simulator starts, in ms (kept
                                // by the program's clock, not by the chip)
  bool noProductId = false;     // never answers a product-ID request, all else as usual
};

// The product ID and version texts the simulated chip reports; kSingleProductId the
// single-channel chip's.
inline constexpr const char* kProductId = "AMBE3003F";
inline constexpr const char* kSingleProductId = "AMBE3000F";
inline constexpr const char* kVersionText = "V120.E100.XXXX.C106.G514.R009.B0010411.C0020208";
// The longest text --version takes, in printable ASCII characters.
inline constexpr size_t kMaxVersionText = 64;

// What the command line asks for.
struct options {
  bool help = false;
  bool echo = false;          // return data packets unchanged instead of coding them
  bool single = false;        // play a single-channel chip (host framing, one channel 0x40)
  long baud = 0;              // > 0: take and send bytes at the wire time of an 8N1 line at this rate
  long codecDelayUs = 0;      // extra processing time per data frame, in microseconds
  long adapterTimerMs = 0;    // > 0: answers go through a USB serial adapter with this
                              // latency timer (adapter.h); "low-latency on" sets it to 1 ms
  std::string link;           // keep a symbolic link to the terminal at this path
  std::string control;        // take fault commands from a FIFO at this path
  std::string version = kVersionText;  // what the chip answers to the version request
  long faultEveryMinS = 0;    // > 0: inject the faults in turn, one every MinS to MaxS seconds
  long faultEveryMaxS = 0;
  faultPlan faults;
};

// The faults that a command (or --fault-every) brings on at once, by their command words:
// "deaf-until-reset", "deaf-until-reopen", "restart" (resets itself unasked), "wedge"
// (stops taking bytes until the port is closed) and "gone MS" (the device is unplugged for MS
// milliseconds). --fault-every goes round them in this order, gone for 5 s.
inline constexpr const char* kScheduledFaults[] = {"deaf-until-reset", "deaf-until-reopen",
                                                  "restart", "wedge", "gone 5000"};

// Fills `out` from argv[1..]; false with a message in `err` on a bad command line.
bool parseArgs(int argc, char** argv, options& out, std::string& err);

// The --help text.
const char* helpText();

// The channel frame sizes the chip codes: bits per 20 ms frame, the bytes that carry them
// (the last one only partly used when the bits are not a multiple of 8), and how many
// level segments of the frame the stand-in codec keeps.
struct frameFormat {
  uint8_t bits;
  size_t bytes;
  size_t segments;
};
inline constexpr std::array<frameFormat, 4> kFrameFormats = {{
    {49, 7, 5},     // 2450 bps
    {72, 9, 8},     // 3600 bps
    {88, 11, 10},   // 4400 bps
    {144, 18, 16},  // 7200 bps
}};
inline constexpr uint8_t kDefaultFrameBits = 72;
// The format of frames of `bits` bits, or nullptr for a size the chip does not code.
const frameFormat* formatForBits(unsigned bits);

// Which frame size a channel's rate setting asks for, or 0 when the chip codes none for it.
// Rate parameters (field 0x0A): the last of their 12 bytes is the frame's bit count.
// Rate index (field 0x09): 33 is 3600 bps (72 bits), 34 is 2450 bps (49 bits).
inline constexpr size_t kRateParamsSize = 12;
unsigned frameBitsForRateParams(std::span<const uint8_t, kRateParamsSize> params);
unsigned frameBitsForRateIndex(uint8_t index);

// The stand-in codec. A speech frame of 160 samples is cut into the format's segments (5, 8,
// 10 or 16 of 32, 20, 16 or 10 samples); the frame holds for each segment its RMS level
// divided by 128 (rounded, at most 255), then the number of sign changes in the frame (at most
// 255), then zero bytes up to the format's size. Decoding makes for each segment a square
// wave of that RMS level whose sign flips every 160 / changes samples (never, with no
// changes), so a decoded frame encodes again to the same level bytes.
inline constexpr size_t kFrameSamples = 160;
std::vector<uint8_t> encodeFrame(std::span<const int16_t, kFrameSamples> samples,
                                 const frameFormat& format);
// `frame` holds format.bytes bytes.
std::array<int16_t, kFrameSamples> decodeFrame(std::span<const uint8_t> frame,
                                               const frameFormat& format);


// The chip's side of the conversation. It starts configured: in packet mode, every channel at
// the default rate (72-bit frames), channel 0x40 selected for control fields.
//
// With `single` it is the single-channel chip that each host takes its port for: data packets
// in host framing (no channel field), 0x40 its only channel, 0x41 and 0x42 codes it does not
// know, and its own product ID. It answers as the three-channel chip answers on channel 0x40.
class chip {
 public:
  explicit chip(bool echo, faultPlan faults = {}, bool single = false);

  // Appends the chip's answer to `packet` (a whole device-framing packet) to `out`: nothing,
  // or one packet, or, when the packet made it reset itself unasked, also the ready packet.
  // Returns true when `packet` was a data frame that was answered.
  bool answer(std::span<const uint8_t> packet, std::vector<uint8_t>& out);

  // The chip resets itself, as after a brown-out: it sends the ready packet unasked and
  // leaves packet mode, so it answers no data packet until the packet-mode command comes.
  void resetUnasked(std::vector<uint8_t>& out);

  // The port's user closed the port: deafness that lasts until then ends.
  void portClosed();

  // The text the chip answers to the version request from now on (kVersionText until then),
  // so that several simulators can be told apart through the daemons in front of them.
  void setVersion(std::string text) { version_ = std::move(text); }

  // Goes deaf at once until `until`, as --deaf-after plans it.
  void goDeaf(deafEnd until);

  bool deaf() const { return deaf_; }
  // Deaf until the port's user closes the port.
  bool deafUntilClosed() const { return deaf_ && faults_.deafUntil == deafEnd::reopen; }
  bool packetMode() const { return packetMode_; }
  // The bit count of the frames that channel `channel` (0x40-0x42) encodes to.
  unsigned frameBits(uint8_t channel) const { return frameBits_[channel - kChannel0]; }

  // Data packets heard but not answered: outside packet mode, or in a layout the chip does
  // not code.
  uint64_t dropped() const { return dropped_; }

 private:
  bool answerHeard(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  // answerHeard for the single-channel chip: its data packets through channel 0x40.
  bool answerSingle(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  // Whether `code` is a channel field of this chip, and the value length it takes `code` to
  // have (-1: unknown, behind it the chip cannot tell fields from values).
  bool channelField(uint8_t code) const { return single_ ? code == kChannel0 : isChannel(code); }
  int lengthOf(uint8_t code) const;
  void answerControl(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  // Acts on a field that is not a channel field; the status byte of its answer.
  uint8_t takeField(uint8_t code, std::span<const uint8_t> value);
  void reset(bool toPacketMode, std::vector<uint8_t>& out);
  bool encode(std::span<const uint8_t> p, std::vector<uint8_t>& out);
  bool decode(std::span<const uint8_t> p, std::vector<uint8_t>& out);

  bool echo_;
  bool single_;
  faultPlan faults_;
  std::string version_ = kVersionText;
  bool packetMode_ = true;
  uint8_t selected_ = kChannel0;  // channel that control fields apply to
  std::array<uint8_t, 3> frameBits_ = {kDefaultFrameBits, kDefaultFrameBits, kDefaultFrameBits};
  bool deaf_ = false;
  bool wentDeaf_ = false;     // the one deaf spell of faults_.deafAfter has begun
  bool resetItself_ = false;  // the one unasked reset of faults_.unaskedReadyAfter is done
  uint64_t heard_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace duskvale::chipsim
