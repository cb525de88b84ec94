// The line's turns among the threads that write to the chip.
//
// Who goes next and when is the turn scheduler's (turn_scheduler.h); this is the thin part
// around it that threads need: a lock, the steady clock, and a sleep for each waiting writer
// until the scheduler names it or its time comes. Only the writer the scheduler names is woken
// by a change, so a turn wakes one thread. Each channel server writes from its own thread and
// waits for its own packet, so what waits here is one unit per writer.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device/owed_answers.h"
#include "device/turn_scheduler.h"
#include "device/wire_account.h"
#include "settings/thread_annotations.h"

namespace duskvale {

// Who may write on the line next, and when, and what the chip owes. One instance guards one
// port: whoever holds it may use the port. Any thread.
class CAPABILITY("mutex") lineTurns {
 public:
  using clock = turnScheduler::clock;
  using unit = turnScheduler::unit;
  static constexpr int kDaemon = turnScheduler::kDaemon;
  static constexpr int writerOf(uint8_t channel) { return turnScheduler::writerOf(channel); }

  lineTurns() = default;
  lineTurns(const lineTurns&) = delete;
  lineTurns& operator=(const lineTurns&) = delete;

  // Takes the line for `writer` to write `u` once the scheduler gives it the turn. Returns when
  // the writer asked.
  clock::time_point acquire(int writer, const unit& u) ACQUIRE();
  // Takes the line as soon as nobody holds it, to look at or change the port.
  void acquireToChange() ACQUIRE();
  void release() RELEASE();

  // The scheduler's, at the steady clock's time (turn_scheduler.h).
  void setBaud(int64_t baud);
  uint64_t writing(size_t bytes, int writer, const expectedAnswer& answer,
                   clock::time_point asked);
  void withdraw(uint64_t seq);
  // The wire time of `bytes` at the line's rate. Takes no lock.
  clock::duration wireTime(size_t bytes) const { return wireAccount(baud_.load()).wireTime(bytes); }
  // The port was closed: nothing it was asked will be answered.
  void forgetOwed();

  // A packet arrived from the chip: the owed answer it is, if any. `at` is set to the clock's
  // reading. Wakes nobody, so that the reader hands the answers on before a writer takes the
  // line from it: `answersHandedOn` does, after (without a lock when no writer waits). Any
  // thread; does not wait for the line.
  std::optional<answerOwner> answered(std::span<const uint8_t> p, clock::time_point& at);
  void answersHandedOn();

  // Writers waiting for a turn now (tests).
  int waiting();

 private:
  // A writer asleep until the scheduler names it, or `until`.
  struct sleeper {
    turnScheduler::ticket ticket = 0;
    std::condition_variable cv;
    clock::time_point until = clock::time_point::max();
  };

  // After a change: wakes the writer the scheduler names if its turn now comes before it meant
  // to look again, and those waiting to change the port. With m_ held.
  void wakeNext(clock::time_point now);
  void nudge(const turnScheduler::turn& t);  // with m_ held

  // Everything below is under m_, a leaf: held only for a decision or an account's update,
  // never across a write to the port.
  std::mutex m_;
  turnScheduler scheduler_;
  std::vector<sleeper*> sleeping_;
  // sleeping_.size(), changed under m_, read without it: with no writer waiting, an answer has
  // nobody to wake (one that asks later sees the answer when it asks).
  std::atomic<size_t> sleepers_{0};
  std::atomic<int64_t> baud_{0};  // as last set, for wireTime
  bool busy_ = false;  // someone holds the line
  std::condition_variable changed_;  // for those waiting to change the port
  int changers_ = 0;
};

// Holds the line for one writer for its scope.
class SCOPED_CAPABILITY lineTurn {
 public:
  // To write `u` for `writer`.
  lineTurn(lineTurns& turns, int writer, const lineTurns::unit& u) ACQUIRE(turns)
      : turns_(turns), asked_(turns.acquire(writer, u)) {}
  // To look at or change the port.
  explicit lineTurn(lineTurns& turns) ACQUIRE(turns) : turns_(turns) { turns_.acquireToChange(); }
  ~lineTurn() RELEASE() { turns_.release(); }
  lineTurn(const lineTurn&) = delete;
  lineTurn& operator=(const lineTurn&) = delete;

  lineTurns::clock::time_point asked() const { return asked_; }

 private:
  lineTurns& turns_;
  lineTurns::clock::time_point asked_{};
};

}  // namespace duskvale
