// The channel fields of a host's control packets and of the chip's replies to them.
//
// A host speaks to what it takes for a single-channel chip, whose only channel is 0x40. In its
// control packets a channel field 0x40 therefore names the host's own channel on the shared
// chip (0x40, 0x41 or 0x42, by the port it was given), and in the chip's answer that channel
// goes back as 0x40, as the host's own chip would name it. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "packet/packet.h"

namespace duskvale {

// Puts each channel field 0x40 of the host's control packet `p` as `own`, walking the fields
// by their value lengths. Behind a code whose value length is unknown the chip cannot tell
// fields from values either; every 0x40 byte there is taken as a field, so that the packet
// names the same channel whichever port it came to.
inline void hostChannelToChip(std::span<uint8_t> p, uint8_t own) {
  for (size_t i = kHeaderSize; i < p.size();) {
    const std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len) {
      for (size_t k = i + 1; k < p.size(); ++k) {
        if (p[k] == kChannel0) p[k] = own;
      }
      return;
    }
    if (p[i] == kChannel0) p[i] = own;
    i += 1 + *len;
  }
}

// Calls `f` with the offset of each field code of the chip's control reply `p`. The reply
// names each field of the request in order: a channel field (and the ready field) with its
// code alone, the product ID and the version with their zero-ended texts, every other field
// with a status byte.
template <class F>
void forEachReplyField(std::span<uint8_t> p, F f) {
  for (size_t i = kHeaderSize; i < p.size();) {
    const uint8_t code = p[i];
    f(i);
    if (isChannel(code) || code == kFieldReady) {
      i += 1;
    } else if (code == kFieldProductId || code == kFieldVersion) {
      ++i;
      while (i < p.size() && p[i] != 0x00) ++i;
      ++i;  // the zero byte that ends the text
    } else {
      i += 2;
    }
  }
}

// Puts each channel field `own` of the chip's reply `p` to a host's packet as 0x40.
inline void chipChannelToHost(std::span<uint8_t> p, uint8_t own) {
  forEachReplyField(p, [&](size_t i) {
    if (p[i] == own) p[i] = kChannel0;
  });
}

}  // namespace duskvale
