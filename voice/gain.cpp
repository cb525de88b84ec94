#include "voice/gain.h"

#include <array>
#include <cmath>

namespace duskvale {

namespace {

// 10^(g/20) for every gain byte, computed once: the factor depends on the gain alone.
const std::array<double, 256>& factors() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int g = -128; g <= 127; ++g) t[static_cast<size_t>(g + 128)] = std::pow(10.0, g / 20.0);
    return t;
  }();
  return table;
}

double factorOf(int8_t g) { return factors()[static_cast<size_t>(g + 128)]; }

int16_t scale(int16_t s, double factor) {
  double v = s * factor;
  if (v > 32767.0) {
    v = 32767.0;
  } else if (v < -32768.0) {
    v = -32768.0;
  }
  return static_cast<int16_t>(v);  // truncates toward zero
}

}  // namespace

int16_t applyGain(int16_t s, int8_t g) { return scale(s, factorOf(g)); }

packet& sampler(packet& p, int8_t gain) {
  if (p.size() < kHostSpeechPacketSize || gain == 0) return p;  // 0 dB is a factor of exactly 1
  const double factor = factorOf(gain);
  uint8_t* samples = p.data() + kHostSpeechSampleOffset;
  for (size_t i = 0; i < kSamplesPerPacket; ++i) {
    uint8_t* b = samples + 2 * i;
    auto s = static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
    auto r = static_cast<uint16_t>(scale(s, factor));
    b[0] = static_cast<uint8_t>(r >> 8);
    b[1] = static_cast<uint8_t>(r & 0xFF);
  }
  return p;
}

}  // namespace duskvale
