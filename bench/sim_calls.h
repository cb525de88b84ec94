// Calls to the chip simulator's codec that tell their answers apart: a speech packet at a
// constant level encodes to a frame whose level bytes all hold that level, and such a frame
// decodes to speech at that level, so each answer names the call it belongs to even when it
// comes late. For the benchmarks that code live audio through the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "packet/packet.h"

namespace duskvale::bench {

inline constexpr uint8_t kFrameBits = 72;  // the chip's rate at start: 9-byte frames
inline constexpr size_t kFrameBytes = 9;   // 8 level bytes, then the count of sign changes
inline constexpr size_t kLevels = 8;
inline constexpr int kLevelUnit = 128;     // the simulator's codec: a level byte is RMS / 128

// A speech packet (host framing) of 160 samples at the constant level `level` * 128, which the
// simulator's codec encodes to a frame whose level bytes are all `level`.
inline std::vector<uint8_t> speechRequest(uint8_t level) {
  std::vector<uint8_t> p(kHostSpeechPacketSize);
  const size_t body = p.size() - kHeaderSize;
  p[0] = kStartByte;
  p[1] = static_cast<uint8_t>(body >> 8);
  p[2] = static_cast<uint8_t>(body);
  p[3] = kTypeSpeech;
  p[4] = 0x00;
  p[5] = 0xA0;
  const int sample = level * kLevelUnit;
  for (size_t i = 6; i + 1 < p.size(); i += 2) {
    p[i] = static_cast<uint8_t>(sample >> 8);
    p[i + 1] = static_cast<uint8_t>(sample);
  }
  return p;
}

// A channel frame (host framing) whose level bytes are all `level`: the simulator decodes it to
// speech at the constant level `level` * 128.
inline std::vector<uint8_t> decodeRequest(uint8_t level) {
  std::vector<uint8_t> p = {kStartByte, 0x00, static_cast<uint8_t>(2 + kFrameBytes), kTypeChannel,
                            0x01, kFrameBits};
  for (size_t i = 0; i < kLevels; ++i) p.push_back(level);
  p.push_back(0);  // no sign changes
  return p;
}

// Whether the `n` bytes at `p` answer speechRequest(level), and decodeRequest(level).
inline bool answersEncode(const uint8_t* p, size_t n, uint8_t level) {
  return n > 6 && p[0] == kStartByte && p[3] == kTypeChannel && p[6] == level;
}
inline bool answersDecode(const uint8_t* p, size_t n, uint8_t level) {
  const int sample = level * kLevelUnit;
  return n == kHostSpeechPacketSize && p[3] == kTypeSpeech &&
         p[6] == static_cast<uint8_t>(sample >> 8) && p[7] == static_cast<uint8_t>(sample);
}

}  // namespace duskvale::bench
