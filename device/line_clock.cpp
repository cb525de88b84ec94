/*
 * Turns the line's room time into a wait.
 */
#include "device/line_clock.h"

namespace duskvale {

lineClock::clock::duration lineClock::waitBeforeWrite(clock::time_point now) const {
  const clock::time_point readyAt = roomAt();
  // A past `readyAt` would otherwise give a negative wait.
  return readyAt > now ? readyAt - now : clock::duration::zero();
}

}  // namespace duskvale
