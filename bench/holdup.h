// The benchmark's own hold-ups: a thread that sleeps a millisecond at a time and keeps each
// stretch in which it woke kHeldUp or more late. Such a stretch is the benchmark's process held
// up by the machine (on a virtual machine, by the host holding the whole machine up), not by
// what the benchmark measures, so a late call that overlaps one is told apart from the others.
// The probe runs at the stand-ins' priority, so that it is held up only when they would be.
//
// The probe's thread is its own; stretches() joins it and is called once, by its owner.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/realtime.h"

namespace duskvale::bench {

// A stretch of time on the steady clock.
struct stretch {
  std::chrono::steady_clock::time_point from;
  std::chrono::steady_clock::time_point to;
};

inline bool overlapsAny(const stretch& s, const std::vector<stretch>& others) {
  return std::any_of(others.begin(), others.end(),
                     [&](const stretch& o) { return o.from < s.to && s.from < o.to; });
}

class holdUpProbe {
 public:
  static constexpr std::chrono::milliseconds kHeldUp{4};

  // Probes until `until` or stretches(), whichever comes first, at SCHED_FIFO `priority` (0:
  // as the benchmark runs).
  holdUpProbe(std::chrono::steady_clock::time_point until, int priority)
      : thread_([this, until, priority] {
          enterRealTime(priority);
          auto last = std::chrono::steady_clock::now();
          while (last < until && !stop_.load(std::memory_order_relaxed)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= kHeldUp + std::chrono::milliseconds(1)) heldUp_.push_back({last, now});
            last = now;
          }
        }) {}
  ~holdUpProbe() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  holdUpProbe(const holdUpProbe&) = delete;
  holdUpProbe& operator=(const holdUpProbe&) = delete;

  // After the run: stops and joins the probe and returns what it noted.
  std::vector<stretch> stretches() {
    stop_ = true;
    thread_.join();
    return heldUp_;
  }

 private:
  std::vector<stretch> heldUp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace duskvale::bench
