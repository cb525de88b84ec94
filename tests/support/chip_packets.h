// Device-framing packets for the tests of the serial line, spelled out independently of the code under test.
#pragma once

#include <cstdint>

#include "tests/support/packets.h"

namespace duskvale::testing {

// Speech of channel `ch`: 327 bytes, answered with 16 of channel data at the start rate.
inline bytes speech(uint8_t ch) {
  bytes p(327, 0x00);
  p[0] = 0x61, p[1] = 0x01, p[2] = 0x43, p[3] = 0x02, p[4] = ch, p[5] = 0x00, p[6] = 0xA0;
  return p;
}

// Channel data of channel `ch`: 16 bytes, answered with 327 of speech.
inline bytes channelData(uint8_t ch) {
  return {0x61, 0x00, 0x0C, 0x01, ch, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 8, 9};
}

}  // namespace duskvale::testing
