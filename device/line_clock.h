// The time account of the serial line to the chip.
//
// The chip has one serial line for its three channels. Two things keep a host that sends
// faster than the line can carry from holding up the others:
//   - writers get the line in the order in which they asked for it (the serial engine's lock
//     is a ticketMutex, settings/mutex.h);
//   - the bytes handed to the driver but not yet on the wire are kept to about one packet
//     (`lineClock`), so a packet never waits behind kilobytes of another channel's in the
//     kernel's output queue (about 4 KB on a UART, 16 KB on a pseudo-terminal). The driver's
//     queue cannot be read on every port (a pseudo-terminal always reports 0), so the line's
//     time is accounted here from the bytes written and the baud rate.
// Each channel server writes from its own thread and waits for its own packet, so one
// turn in arrival order is also one turn per channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace duskvale {

// The time account of one serial line. Not thread-safe: its owner holds the line's
// ticketMutex around every call.
class lineClock {
 public:
  using clock = std::chrono::steady_clock;

  // Bytes that may still be on their way when the next write starts: enough that the line
  // does not fall idle while the next writer wakes up, far less than one packet's wait.
  static constexpr size_t kAllowanceBytes = 128;

  // `baud` is the line's rate in bits per second (10 bits per byte on an 8N1 line); 0 or
  // less turns the account off.
  explicit lineClock(int64_t baud);

  // How long a writer has to wait at `now` until no more than kAllowanceBytes of earlier
  // writes are still queued for the wire; zero when the line is free enough already.
  clock::duration waitBeforeWrite(clock::time_point now) const;

  // Records that `bytes` were handed to the driver at `now`.
  void wrote(size_t bytes, clock::time_point now);

  // The wire time of `bytes` at this line's rate.
  clock::duration wireTime(size_t bytes) const;

 private:
  std::chrono::nanoseconds perByte_;
  clock::time_point lineFreeAt_{};  // when the last byte handed over leaves the wire
};

}  // namespace duskvale
