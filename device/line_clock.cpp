#include "device/line_clock.h"

namespace duskvale {

namespace {
constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
}  // namespace

lineClock::lineClock(int64_t baud)
    : perByte_(baud > 0 ? std::chrono::nanoseconds(kBitsPerByte * 1'000'000'000 / baud)
                        : std::chrono::nanoseconds(0)) {}

lineClock::clock::duration lineClock::wireTime(size_t bytes) const {
  return perByte_ * static_cast<int64_t>(bytes);
}

lineClock::clock::duration lineClock::waitBeforeWrite(clock::time_point now) const {
  const clock::time_point readyAt = lineFreeAt_ - wireTime(kAllowanceBytes);
  return readyAt > now ? readyAt - now : clock::duration::zero();
}

void lineClock::wrote(size_t bytes, clock::time_point now) {
  // An idle line starts again from now; a busy one queues the bytes behind what it carries.
  lineFreeAt_ = (lineFreeAt_ > now ? lineFreeAt_ : now) + wireTime(bytes);
}

}  // namespace duskvale
