#include "settings/info.h"

namespace duskvale {

sharedMutex infoMu;
infoState info;

rateSlot& rateSlotOf(infoState& s, uint8_t ch) {
  switch (ch) {
    case kChannel1:
      return s.ratep2;
    case kChannel2:
      return s.ratep3;
    default:
      return s.ratep1;
  }
}

}  // namespace duskvale
