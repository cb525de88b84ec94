/*
 * Serialises use of the port with one flag, busy_, under m_. A writer gets a ticket, then sleeps
 * on its own condition variable until the line is free and the scheduler names that ticket with a
 * time that has come. A release, a withdrawal or forgotten answers ask the scheduler again and
 * wake the writer it names. Every acquire needs a matching release, or busy_ stays set and nobody
 * else gets in.
 */
#include "device/line_turns.h"

#include <algorithm>

namespace duskvale {

namespace {

// A waiting writer looks again at least this often, whatever it waits for: a safety net, as
// the scheduler names the one whose turn comes next.
constexpr std::chrono::milliseconds kLongestWait{250};

}  // namespace

lineTurns::clock::time_point lineTurns::acquire(int writer, const unit& u) {
  std::unique_lock guard(m_);
  const clock::time_point since = clock::now();
  sleeper me;
  me.ticket = scheduler_.ask(writer, u, since);
  // Points into this stack frame, so the entry must be erased before returning.
  sleeping_.push_back(&me);
  sleepers_.store(sleeping_.size());
  for (;;) {
    const clock::time_point now = clock::now();
    me.until = now + kLongestWait;
    if (!busy_) {
      const turnScheduler::turn t = scheduler_.next(now);
      if (t.who == me.ticket) {
        if (t.at <= now) {
          scheduler_.take(me.ticket, now);
          break;
        }
        // Named but early: with t.at 3 ms away it sleeps 3 ms, not the full 250.
        me.until = std::min(me.until, t.at);
      } else {
        nudge(t);  // it may be asleep until later
      }
    }
    me.cv.wait_until(guard, me.until);
  }
  std::erase(sleeping_, &me);
  sleepers_.store(sleeping_.size());
  busy_ = true;
  return since;
}

void lineTurns::nudge(const turnScheduler::turn& t) {
  if (!t.who) return;
  for (sleeper* s : sleeping_) {
    if (s->ticket == *t.who) {
      // A sleeper due to wake by t.at needs no signal; until is read under m_.
      if (t.at < s->until) s->cv.notify_one();
      return;
    }
  }
}

void lineTurns::wakeNext(clock::time_point now) {
  if (busy_) return;  // the holder's release decides
  if (changers_ > 0) changed_.notify_all();
  nudge(scheduler_.next(now));
}

void lineTurns::acquireToChange() {
  std::unique_lock guard(m_);
  ++changers_;
  // Skips the scheduler: after a release, a changer and the named writer race for m_, and the
  // loser sees busy_ and waits again.
  changed_.wait(guard, [&] { return !busy_; });
  --changers_;
  busy_ = true;
}

void lineTurns::release() {
  std::lock_guard guard(m_);
  // Must precede wakeNext, which returns at once while busy_ is set.
  busy_ = false;
  wakeNext(clock::now());
}

void lineTurns::setBaud(int64_t baud) {
  std::lock_guard guard(m_);
  scheduler_.setBaud(baud, clock::now());
  baud_.store(baud > 0 ? baud : 0);
  // Every waiting writer's time has changed.
  for (sleeper* s : sleeping_) s->cv.notify_one();
}

uint64_t lineTurns::writing(size_t bytes, int writer, const expectedAnswer& answer,
                            clock::time_point asked) {
  std::lock_guard guard(m_);
  return scheduler_.writing(bytes, writer, answer, asked, clock::now());
}

void lineTurns::withdraw(uint64_t seq) {
  std::lock_guard guard(m_);
  const clock::time_point now = clock::now();
  scheduler_.withdraw(seq, now);
  wakeNext(now);
}

std::optional<answerOwner> lineTurns::answered(std::span<const uint8_t> p,
                                               clock::time_point& at) {
  std::lock_guard guard(m_);
  at = clock::now();
  return scheduler_.answered(p, at);
}

void lineTurns::answersHandedOn() {
  if (sleepers_.load() == 0) return;
  std::lock_guard guard(m_);
  wakeNext(clock::now());
}

void lineTurns::forgetOwed() {
  std::lock_guard guard(m_);
  const clock::time_point now = clock::now();
  scheduler_.forgetOwed(now);
  wakeNext(now);
}

int lineTurns::waiting() {
  std::lock_guard guard(m_);
  return static_cast<int>(scheduler_.waiting());
}

}  // namespace duskvale
