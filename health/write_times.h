// The times at which a channel's data packets were written to the chip and are still waiting
// for the chip's answer, oldest first, in a small fixed ring.
//
// Threads: one thread pushes (the channel server's, which writes the channel's packets) while
// one other pops (the serial reader, which takes the chip's answers); no lock, no allocation.
// The two ends sit on cache lines of their own. A full ring takes no more times until an answer
// makes room: the times it holds are the ones the next answers belong to.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace duskvale {

class writeTimes {
 public:
  static constexpr size_t kCapacity = 16;  // far more than a chip ever has in hand

  // Adds the time `at` (the clock's count, in any unit) at the back; false, and nothing kept,
  // when the ring is full. Pushing thread only.
  bool push(int64_t at) {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    // The popping end is looked at only when the ring seemed full at the last look, so the
    // pushing thread does not fetch the other thread's cache line on every push.
    if (head - tailSeen_.load(std::memory_order_relaxed) >= kCapacity) {
      tailSeen_.store(tail_.load(std::memory_order_acquire), std::memory_order_relaxed);
      if (head - tailSeen_.load(std::memory_order_relaxed) >= kCapacity) return false;
    }
    times_[head % kCapacity].store(at, std::memory_order_relaxed);
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

  // Takes the oldest time out; none when the ring is empty. Popping thread only.
  std::optional<int64_t> pop() {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return std::nullopt;
    const int64_t at = times_[tail % kCapacity].load(std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_release);
    return at;
  }

  // Empties the ring. Not while another thread pushes or pops.
  void clear() {
    head_.store(0, std::memory_order_relaxed);
    tailSeen_.store(0, std::memory_order_relaxed);
    tail_.store(0, std::memory_order_relaxed);
  }

 private:
  // The pushing thread's end. The indices only grow (wrapping at 2^32, a multiple of
  // kCapacity); their difference is the number of times held.
  alignas(64) std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> tailSeen_{0};  // tail_ as the pushing thread last read it
  std::array<std::atomic<int64_t>, kCapacity> times_{};
  alignas(64) std::atomic<uint32_t> tail_{0};  // the popping thread's end
};

}  // namespace duskvale
