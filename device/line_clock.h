// The time account of the way in to the chip: the bytes handed to the driver but not yet on
// the wire are kept to about one packet, so that a packet never waits behind kilobytes of
// another channel's in the kernel's output queue. The driver's queue cannot be read on every
// port (a pseudo-terminal always reports 0), so the line's time is accounted from the bytes
// written and the baud rate (wire_account.h). Reads no clock. Not thread-safe: its owner (the
// turn scheduler, turn_scheduler.h) guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "device/wire_account.h"

namespace duskvale {

class lineClock {
 public:
  using clock = std::chrono::steady_clock;

  // Bytes that may still be on their way when the next write starts: enough that the line
  // does not fall idle while the next writer wakes up, far less than one packet's wait.
  static constexpr size_t kAllowanceBytes = 192;

  explicit lineClock(int64_t baud) : line_(baud) {}

  // How long a writer has to wait at `now` until no more than kAllowanceBytes of earlier
  // writes are still queued for the wire; zero when the line is free enough already.
  clock::duration waitBeforeWrite(clock::time_point now) const;
  // Records that `bytes` were handed to the driver at `now`.
  void wrote(size_t bytes, clock::time_point now) { line_.add(bytes, now); }
  // The wire time of `bytes` at this line's rate.
  clock::duration wireTime(size_t bytes) const { return line_.wireTime(bytes); }
  // When the line will have room again (waitBeforeWrite is zero from then on).
  clock::time_point roomAt() const { return line_.freeAt() - wireTime(kAllowanceBytes); }
  // When the last byte handed over reaches the far end.
  clock::time_point freeAt() const { return line_.freeAt(); }

 private:
  wireAccount line_;
};

}  // namespace duskvale
