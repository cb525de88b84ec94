// Software gain in decibels on the 16-bit speech samples of a host-framing speech packet.
//
// Pure functions; any thread may call them. A gain byte is a signed 8-bit number of decibels
// (0xFA is -6 dB) on every platform, whatever the signedness of plain char.
#pragma once

#include <cstdint>

#include "packet/packet.h"

namespace duskvale {

// s scaled by 10^(g/20), clamped to the 16-bit range and truncated toward zero.
int16_t applyGain(int16_t s, int8_t g);

// Scales the 160 samples at bytes 6..325 of `p` in place when `p` has at least 326 bytes;
// shorter packets, bytes 0..5 and bytes from 326 on are left alone. Returns `p`.
packet& sampler(packet& p, int8_t gain);

}  // namespace duskvale
