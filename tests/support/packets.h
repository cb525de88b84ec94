// Bytes for tests: packets spelled out independently of the code under test, and the small
// helpers that build streams of them.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/info.h"

namespace duskvale::testing {

using bytes = std::vector<uint8_t>;

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes repeated(const bytes& b, size_t times) {
  bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A packet of `total` bytes: start byte, length field total - 4, `type`, then bytes counting up.
inline bytes packetOf(size_t total, uint8_t type) {
  bytes p(total);
  p[0] = 0x61;
  p[1] = static_cast<uint8_t>((total - 4) >> 8);
  p[2] = static_cast<uint8_t>((total - 4) & 0xFF);
  p[3] = type;
  for (size_t i = 4; i < total; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// A control packet the chip might send that device control forwards to the host of the
// current channel (first field code 0x0A is not one it consumes), with `tail` after that code.
inline bytes forwarded(std::initializer_list<uint8_t> tail) {
  // Sized up front: growing a vector by insert() trips a false -Warray-bounds in g++ 12.
  bytes p(5 + tail.size());
  p[0] = 0x61;
  p[2] = static_cast<uint8_t>(tail.size() + 1);
  p[4] = 0x0A;
  std::copy(tail.begin(), tail.end(), p.begin() + 5);
  return p;
}

// What the chip receives ahead of a forwarded host control packet on channel `ch`.
inline bytes preamble(uint8_t ch) {
  const bytes setChannel = {0x61, 0x00, 0x01, 0x00, ch};
  const bytes parityOff = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14};
  return concat({setChannel, parityOff, setChannel});
}

// The channel initialisation packet for channel `ch` carrying `rate`.
inline bytes initPacket(uint8_t ch, const rateSlot& rate) {
  bytes p = {0x61, 0x00, 0x21, 0x00, ch,   0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
             0x0A, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
             0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  std::copy(rate.begin(), rate.end(), p.begin() + 14);
  return p;
}

// A 326-byte host speech packet whose samples are `f(i)`.
template <typename F>
bytes hostSpeech(F f) {
  bytes p = {0x61, 0x01, 0x42, 0x02, 0x00, 0xA0};
  for (int i = 0; i < 160; ++i) {
    auto s = static_cast<uint16_t>(static_cast<int16_t>(f(i)));
    p.push_back(static_cast<uint8_t>(s >> 8));
    p.push_back(static_cast<uint8_t>(s));
  }
  return p;
}

// "127.0.0.1" or "::1" in the 16-byte form of the allow list.
inline ipAddress addressOf(const std::string& text) {
  ipAddress a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::memcpy(&a[12], &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  }
  return a;
}

}  // namespace duskvale::testing
