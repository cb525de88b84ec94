// Whether a loop's thread is waiting for work or doing it, for the service manager's watchdog.
// A thread that waits (for a datagram, for the chip's next byte, for a deadline of its own) is
// alive however long it waits, and is never woken only to prove it; a thread that has been in
// the same piece of work for too long is stuck.
//
// The thread moves its count by one when it starts a piece of work and again when it goes back
// to waiting, so an odd count is work in progress and a count that has not moved tells how long
// that piece has lasted. One thread moves it (the loop's own); any thread reads it. Two relaxed
// loads and a store per piece of work: no clock is read and no cache line is locked on the way.
#pragma once

#include <atomic>
#include <cstdint>

namespace duskvale {

class workCount {
 public:
  // The loop starts a piece of work; nothing when it is already at one.
  void working() {
    const uint64_t n = n_.load(std::memory_order_relaxed);
    if (n % 2 == 0) n_.store(n + 1, std::memory_order_relaxed);
  }
  // The loop goes back to waiting; nothing when it already waits.
  void waiting() {
    const uint64_t n = n_.load(std::memory_order_relaxed);
    if (n % 2 == 1) n_.store(n + 1, std::memory_order_relaxed);
  }

  uint64_t count() const { return n_.load(std::memory_order_relaxed); }
  // Whether a count read from count() is that of a loop at work.
  static bool busy(uint64_t count) { return count % 2 == 1; }

 private:
  std::atomic<uint64_t> n_{0};
};

}  // namespace duskvale
