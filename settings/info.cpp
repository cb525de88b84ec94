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

rateSlot rateOf(uint8_t ch) {
  readerLock lock(infoMu);
  const rateSlot* slot = rateSlotOf(info, ch);
  return slot != nullptr ? *slot : kDefaultRate;
}

}  // namespace duskvale
