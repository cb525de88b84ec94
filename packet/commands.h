// Every packet the daemon builds itself: the commands it writes to the chip on its own behalf
// or ahead of a host's packet, and the answers it gives a host in the chip's place. Each is
// spelled here once; device control, host control and the tools take them from here.
//
// Constants and pure functions only; any thread may use them.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "packet/packet.h"

namespace duskvale {

// --- To the chip --------------------------------------------------------------------------------

// 61 00 01 00 ch: selects channel `ch` for the fields that follow and for the chip's replies.
constexpr std::array<uint8_t, 5> setChannelPacket(uint8_t ch) {
  return {kStartByte, 0x00, 0x01, kTypeControl, ch};
}

// 61 00 04 00 3F 00 2F 14: parity checking off. The chip always answers it, so it doubles as
// the probe of a chip that may have stopped answering.
constexpr std::array<uint8_t, 8> makeParityOff() {
  std::array<uint8_t, 8> p = {kStartByte,       0x00, 0x04,         kTypeControl,
                              kFieldParityMode, 0x00, kFieldParity, 0x00};
  p[7] = parityByte(std::span<const uint8_t>(p.data(), 7));
  return p;
}
inline constexpr std::array<uint8_t, 8> kParityOff = makeParityOff();
static_assert(kParityOff[7] == 0x14);

// 61 00 07 00 34 05 00 00 07 00 00: packet mode; the chip restarts its channels and answers
// with a ready packet.
inline constexpr std::array<uint8_t, 11> kPacketMode = {
    kStartByte, 0x00, 0x07, kTypeControl, kFieldPacketMode, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
inline constexpr std::array<uint8_t, 5> kProductIdRequest = {kStartByte, 0x00, 0x01, kTypeControl,
                                                             kFieldProductId};
inline constexpr std::array<uint8_t, 5> kVersionRequest = {kStartByte, 0x00, 0x01, kTypeControl,
                                                           kFieldVersion};
// Resets the whole chip; it answers with a ready packet once it is back.
inline constexpr std::array<uint8_t, 5> kReset = {kStartByte, 0x00, 0x01, kTypeControl,
                                                  kFieldReset};

// The channel initialisation packet: channel `ch` with the 12 rate bytes `rate`.
inline constexpr size_t kInitModeSize = 37;
inline constexpr size_t kInitRateOffset = 14;  // the rate bytes follow field code 0x0A at 13
inline constexpr size_t kRateBytes = 12;
constexpr std::array<uint8_t, kInitModeSize> initPacket(
    uint8_t ch, std::span<const uint8_t, kRateBytes> rate) {
  std::array<uint8_t, kInitModeSize> p = {
      kStartByte, 0x00, 0x21, kTypeControl, ch,                  //
      kFieldInit05, 0x00, 0x00,                                  //
      kFieldInit06, 0x00, 0x00,                                  //
      kFieldInit32, 0x00,                                        //
      kFieldRateParams,                                          // rate bytes at 14..25
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                        //
      kFieldInit16, 0x00, 0x00,                                  //
      kFieldInit16, 0x00, 0x00,                                  //
      kFieldGain, 0x00, 0x00,  // gains are applied in software, never by the chip
      kFieldInit0B, 0x03,
  };
  std::copy(rate.begin(), rate.end(), p.begin() + kInitRateOffset);
  return p;
}

// --- To a host, in the chip's place ---------------------------------------------------------------

// What a single-channel chip answers to rate parameters: its status for the field, 0x00 when
// it took them; and to a gain field.
constexpr std::array<uint8_t, 6> rateAnswer(uint8_t status) {
  return {kStartByte, 0x00, 0x02, kTypeControl, kFieldRateParams, status};
}
inline constexpr std::array<uint8_t, 6> kRateAck = rateAnswer(0x00);
inline constexpr std::array<uint8_t, 6> kGainAck = {kStartByte, 0x00, 0x02, kTypeControl,
                                                    kFieldGain, 0x00};
// The ready packet a chip sends once it is back from a reset.
inline constexpr std::array<uint8_t, 5> kReadyPacket = {kStartByte, 0x00, 0x01, kTypeControl,
                                                        kFieldReady};

}  // namespace duskvale
