// How many queued lines a writer thread is done with, and a wait for a number of them with a
// deadline: the drain of the console and of the debug log on the way out.
//
// The writer thread moves the count with `add`, any thread waits with `waitFor`. A waiter
// sleeps on a condition variable rather than polling; `add` takes the lock only while someone
// waits, so a writer that nobody drains pays one atomic add and one load per line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace duskvale {

class doneCount {
 public:
  // `n` more lines done. The writer thread.
  void add(uint64_t n = 1) {
    done_.fetch_add(n);
    if (waiters_.load() == 0) return;
    // Taken so that a waiter between its test and its wait cannot miss the wake.
    std::lock_guard lock(mu_);
    wake_.notify_all();
  }

  uint64_t value() const { return done_.load(); }

  // Waits until `target` lines are done, at most `limit`. True when they are. Any thread.
  bool waitFor(uint64_t target, std::chrono::milliseconds limit) {
    if (done_.load() >= target) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    waiters_.fetch_add(1);
    bool reached;
    {
      std::unique_lock lock(mu_);
      reached = wake_.wait_until(lock, deadline, [&] { return done_.load() >= target; });
    }
    waiters_.fetch_sub(1);
    return reached;
  }

 private:
  std::atomic<uint64_t> done_{0};
  std::atomic<uint32_t> waiters_{0};
  std::mutex mu_;  // guards nothing of its own; a leaf
  std::condition_variable wake_;
};

}  // namespace duskvale
