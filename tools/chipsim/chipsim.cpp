#include "tools/chipsim/chipsim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace duskvale::chipsim {

namespace {

// Value bytes after each control field code the chip knows; -1 for a code it does not.
// Channel fields (0x40-0x42) and the two requests (0x30, 0x31) carry none.
int valueLength(uint8_t code) {
  switch (code) {
    case 0x05: case 0x06: case 0x16: case 0x4B: return 2;
    case 0x0A: return 12;
    case 0x0B: case 0x2F: case 0x32: case 0x3F: return 1;
    case 0x34: return 6;
    case 0x30: case 0x31: case 0x40: case 0x41: case 0x42: return 0;
    default: return -1;
  }
}

// A reply never grows past what the daemon's reassembler can take.
constexpr size_t kMaxReplyBody = kMaxReassembledPacket - kHeaderSize;

// Layouts of the chip's data packets.
constexpr size_t kSpeechPacketSize = kDeviceSpeechPacketSize;  // ch, 00, A0, 160 samples
constexpr uint8_t kSpeechField = 0x00;
constexpr uint8_t kSampleCount = 0xA0;  // 160
constexpr size_t kChannelPacketSize = 16;  // ch, 01, 48, 9 bytes of bits
constexpr uint8_t kChannelField = 0x01;
constexpr uint8_t kBitCount = 0x48;  // 72
constexpr size_t kDataOffset = 7;

constexpr size_t kSegments = 8;
constexpr size_t kSegmentSamples = kFrameSamples / kSegments;
constexpr int kLevelUnit = 128;

void putHeader(std::vector<uint8_t>& out, size_t body, uint8_t type) {
  out.push_back(kStartByte);
  out.push_back(static_cast<uint8_t>(body >> 8));
  out.push_back(static_cast<uint8_t>(body));
  out.push_back(type);
}

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

const char* helpText() {
  return R"(Usage: duskvale-chipsim [options]

Stands in for a three-channel vocoder chip on a serial port. Opens a pseudo-terminal pair,
prints the terminal's path (for the daemon's SERIAL.comport) as the first line on standard
output, and answers the packets written to it like the chip.

Options:
  --link PATH          keep a symbolic link PATH to the terminal; it is replaced if it exists
                       and removed when the simulator ends on SIGINT or SIGTERM
  --echo               return data packets unchanged instead of coding them
  --baud N             pace what the simulator sends at the wire time of an 8N1 line at N
                       baud (10 bits per byte), e.g. --baud 921600; by default no pacing
  --codec-delay-us N   spend N more microseconds on each data frame before answering it
  --help               print this text and exit

Control packets (type 0x00): every field is answered, in order, in ONE reply packet with its
field code and a status byte 0x00. Channel fields 0x40-0x42 carry no value and are echoed as
the code alone, so a reply to a packet that opens with a channel field opens with it too.
The product-ID request 0x30 is answered with 0x30 "AMBE3003F" 0x00, the version request 0x31
with 0x31 "V120.E100.XXXX.C106.G514.R009.B0010411.C0020208" 0x00. Value lengths: 0x05:2,
0x06:2, 0x0A:12, 0x0B:1, 0x16:2, 0x2F:1, 0x32:1, 0x34:6, 0x3F:1, 0x4B:2. An unknown code is
answered with the code and 0x00, and the rest of the packet is not looked at. A control
packet without fields gets no answer.

Data packets, on the channel they name:
  speech (type 0x02, 327 bytes): channel, 0x00, 0xA0, 160 big-endian samples; answered with
  channel (type 0x01, 16 bytes):  channel, 0x01, 0x48, 9 bytes of bits; and the other way.
The stand-in codec: the 9 bytes are, for each of the frame's eight 20-sample segments, its
RMS level / 128 (rounded, at most 255), then the number of sign changes in the frame.
Decoding gives each segment a square wave of that RMS level whose sign flips every
160 / changes samples (a constant level with no changes). With --echo every data packet is
returned as it came. Data packets in other layouts are dropped.
)";
}

bool parseArgs(int argc, char** argv, options& out, std::string& err) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      continue;
    }
    if (arg == "--echo") {
      out.echo = true;
      continue;
    }
    if (arg != "--link" && arg != "--baud" && arg != "--codec-delay-us") {
      err = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      err = arg + " needs a value";
      return false;
    }
    const char* v = argv[++i];
    bool ok = true;
    if (arg == "--link") {
      out.link = v;
      ok = !out.link.empty();
    } else if (arg == "--baud") {
      ok = parseCount(v, out.baud) && out.baud > 0;
    } else {
      ok = parseCount(v, out.codecDelayUs);
    }
    if (!ok) {
      err = "bad value for " + arg + ": \"" + v + "\"";
      return false;
    }
  }
  return true;
}

std::array<uint8_t, kFrameBits> encodeFrame(std::span<const int16_t, kFrameSamples> samples) {
  std::array<uint8_t, kFrameBits> bits{};
  for (size_t seg = 0; seg < kSegments; ++seg) {
    int64_t sum = 0;
    for (size_t i = 0; i < kSegmentSamples; ++i) {
      int64_t s = samples[seg * kSegmentSamples + i];
      sum += s * s;
    }
    double rms = std::sqrt(static_cast<double>(sum) / kSegmentSamples);
    long level = std::lround(rms / kLevelUnit);
    bits[seg] = static_cast<uint8_t>(level > 255 ? 255 : level);
  }
  int changes = 0;
  for (size_t i = 1; i < kFrameSamples; ++i) changes += (samples[i] < 0) != (samples[i - 1] < 0);
  bits[kSegments] = static_cast<uint8_t>(changes);
  return bits;
}

std::array<int16_t, kFrameSamples> decodeFrame(std::span<const uint8_t, kFrameBits> bits) {
  std::array<int16_t, kFrameSamples> samples{};
  const size_t changes = bits[kSegments];
  const size_t halfPeriod = changes == 0 ? kFrameSamples : std::max<size_t>(1, kFrameSamples / changes);
  for (size_t n = 0; n < kFrameSamples; ++n) {
    int level = bits[n / kSegmentSamples] * kLevelUnit;  // at most 32640
    samples[n] = static_cast<int16_t>((n / halfPeriod) % 2 == 0 ? level : -level);
  }
  return samples;
}

bool chip::answer(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.size() < kHeaderSize) return false;
  const uint8_t type = typeByte(p.data());
  if (type == kTypeControl) {
    answerControl(p, out);
    return false;
  }
  if (type == kTypeSpeech || type == kTypeChannel) {
    if (echo_) {
      out.insert(out.end(), p.begin(), p.end());
      return true;
    }
    if (type == kTypeSpeech ? encode(p, out) : decode(p, out)) return true;
  }
  ++dropped_;
  return false;
}

void chip::answerControl(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  for (size_t i = kHeaderSize; i < p.size();) {
    const uint8_t code = p[i];
    const int len = valueLength(code);
    std::string text;
    if (code == kFieldProductId) text = kProductId;
    if (code == kFieldVersion) text = kVersionText;
    size_t fieldSize = isChannel(code) ? 1 : 2 + (text.empty() ? 0 : text.size());
    if (body.size() + fieldSize > kMaxReplyBody) break;
    body.push_back(code);
    if (!text.empty()) body.insert(body.end(), text.begin(), text.end());
    if (!isChannel(code)) body.push_back(0x00);
    if (len < 0) break;  // the chip cannot tell where the next field starts
    i += 1 + static_cast<size_t>(len);
  }
  if (body.empty()) return;
  putHeader(out, body.size(), kTypeControl);
  out.insert(out.end(), body.begin(), body.end());
}

bool chip::encode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.size() != kSpeechPacketSize || !isChannel(p[4]) || p[5] != kSpeechField ||
      p[6] != kSampleCount) {
    return false;
  }
  std::array<int16_t, kFrameSamples> samples;
  for (size_t n = 0; n < kFrameSamples; ++n) {
    samples[n] = static_cast<int16_t>(p[kDataOffset + 2 * n] << 8 | p[kDataOffset + 2 * n + 1]);
  }
  const std::array<uint8_t, kFrameBits> bits = encodeFrame(samples);
  putHeader(out, kChannelPacketSize - kHeaderSize, kTypeChannel);
  out.insert(out.end(), {p[4], kChannelField, kBitCount});
  out.insert(out.end(), bits.begin(), bits.end());
  return true;
}

bool chip::decode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  if (p.size() != kChannelPacketSize || !isChannel(p[4]) || p[5] != kChannelField ||
      p[6] != kBitCount) {
    return false;
  }
  const std::array<int16_t, kFrameSamples> samples =
      decodeFrame(std::span<const uint8_t, kFrameBits>(p.data() + kDataOffset, kFrameBits));
  putHeader(out, kSpeechPacketSize - kHeaderSize, kTypeSpeech);
  out.insert(out.end(), {p[4], kSpeechField, kSampleCount});
  for (int16_t s : samples) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    out.push_back(static_cast<uint8_t>(s));
  }
  return true;
}

}  // namespace duskvale::chipsim
