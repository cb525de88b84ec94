/*
 * Defines the shared settings record and its lock, finds rate slots by channel, and precomputes
 * allow-list masks.
 */
#include "settings/info.h"

namespace duskvale {

sharedMutex infoMu;
infoState info;

rateSlot* rateSlotOf(infoState& s, uint8_t ch) {
  const std::optional<size_t> i = channelIndex(ch);
  if (!i) return nullptr;
  rateSlot* slots[kChannelCount] = {&s.ratep1, &s.ratep2, &s.ratep3};
  return slots[*i];
}

allowedNet::allowedNet(const ipAddress& a) : allowedNet(a, 128) {}

allowedNet::allowedNet(const ipAddress& a, unsigned bits) {
  prefix = static_cast<uint8_t>(bits < 128 ? bits : 128);
  for (size_t i = 0; i < mask.size(); ++i) {
    // Mask bits falling in byte i: prefix 121 gives bytes 0 to 14 0xFF and byte 15 one bit, 0x80.
    const unsigned inByte = prefix > 8 * i ? prefix - 8 * i : 0;
    mask[i] = inByte >= 8 ? 0xFF : static_cast<uint8_t>(0xFF00u >> inByte);
    address[i] = a[i] & mask[i];
  }
}

}  // namespace duskvale
