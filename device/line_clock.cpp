#include "device/line_clock.h"

#include <algorithm>
#include <array>

namespace duskvale {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr int64_t kNsPerSecond = 1'000'000'000;
// A writer waiting on the steady clock looks again at least this often, whatever it waits for.
constexpr std::chrono::milliseconds kLongestWait{250};

}  // namespace

// --- wireAccount -------------------------------------------------------------------------------

wireAccount::clock::duration wireAccount::wireTime(size_t bytes) const {
  if (baud_ == 0) return clock::duration::zero();
  const int64_t bits = static_cast<int64_t>(bytes) * kBitsPerByte;
  return seconds(bits / baud_) + nanoseconds((bits % baud_) * kNsPerSecond / baud_);
}

wireAccount::clock::time_point wireAccount::freeAt() const {
  if (baud_ == 0) return anchor_;
  return anchor_ + nanoseconds(bits_ * kNsPerSecond / baud_);  // bits_ < baud_: no overflow
}

void wireAccount::add(size_t bytes, clock::time_point from) {
  if (baud_ == 0) return;
  // An idle line starts again from `from`; a busy one queues the bytes behind what it carries.
  if (freeAt() <= from) {
    anchor_ = from;
    bits_ = 0;
  }
  bits_ += static_cast<int64_t>(bytes) * kBitsPerByte;
  // Every baud_ bits are one second exactly: moved into the anchor, they lose nothing.
  anchor_ += seconds(bits_ / baud_);
  bits_ %= baud_;
}

// --- lineClock ---------------------------------------------------------------------------------

lineClock::clock::duration lineClock::waitBeforeWrite(clock::time_point now) const {
  const clock::time_point readyAt = roomAt();
  return readyAt > now ? readyAt - now : clock::duration::zero();
}

// --- lineTurns ---------------------------------------------------------------------------------

lineTurns::clock::time_point lineTurns::nowLocked() { return clock_ ? clock_() : clock::now(); }

lineTurns::clock::time_point lineTurns::now() {
  std::lock_guard guard(m_);
  return nowLocked();
}

std::optional<lineTurns::clock::time_point> lineTurns::mayGoAt(const request& r,
                                                              clock::time_point now) const {
  if (!paced_) return now;
  if (r.writer != kDaemon && owed_.owedAtChip(r.writer, now) >= kOwedPerChannel) {
    return std::nullopt;
  }
  return roomFor(r, now);
}

lineTurns::clock::time_point lineTurns::roomFor(const request& r, clock::time_point now) const {
  if (!paced_) return now;
  // Its bytes may start once the way in has room; they reach the chip a wire time later, and
  // by then the way back must have no more than the allowance left of the answers owed before.
  const clock::time_point backRoom =
      back_.freeAt() - in_.wireTime(kBackAllowanceBytes + r.u.inBytes);
  return std::max({in_.roomAt(), backRoom, now});
}

lineTurns::clock::time_point lineTurns::answerTime(const request& r, clock::time_point now,
                                                   clock::time_point inFree,
                                                   clock::time_point backFree) const {
  const clock::time_point start =
      std::max({now, inFree - in_.wireTime(lineClock::kAllowanceBytes),
                backFree - in_.wireTime(kBackAllowanceBytes + r.u.inBytes)});
  const clock::time_point arrives = std::max(inFree, start) + in_.wireTime(r.u.inBytes);
  return std::max(backFree, arrives) + in_.wireTime(r.u.backBytes);
}

lineTurns::request* lineTurns::choose(clock::time_point now) {
  // A handful of writers: on the stack, as every packet comes through here.
  std::array<request*, kChooseRoom> ready;
  std::array<request*, kChooseRoom> free;  // not held back by their channel's bound
  size_t nReady = 0;
  size_t nFree = 0;
  for (request* r : waiting_) {
    if (nFree == kChooseRoom) break;  // more threads than writers: the rest wait a turn
    const std::optional<clock::time_point> at = mayGoAt(*r, now);
    if (!at) continue;
    free[nFree++] = r;
    if (*at <= now) ready[nReady++] = r;
  }
  if (nReady == 0) return nullptr;

  // Whoever was passed over while it could have gone goes now, the most often passed first.
  request* best = nullptr;
  for (request* r : std::span(ready.data(), nReady)) {
    if (r->passes == 0) continue;
    if (!best || r->passes > best->passes || (r->passes == best->passes && r->since < best->since)) {
      best = r;
    }
  }
  if (best) return best;

  // Otherwise the one that delays the answers of the others least; on a tie, the next writer
  // after the one served last.
  const clock::time_point inFree = in_.freeAt();
  const clock::time_point backFree = back_.freeAt();
  auto after = [&](const request* r) { return (r->writer - last_ - 1 + kWriters) % kWriters; };
  clock::duration bestCost = clock::duration::max();
  for (request* w : std::span(ready.data(), nReady)) {
    clock::duration cost = clock::duration::zero();
    if (paced_) {
      const clock::time_point inFreeAfter = std::max(inFree, now) + in_.wireTime(w->u.inBytes);
      const clock::time_point backFreeAfter =
          std::max(backFree, inFreeAfter) + in_.wireTime(w->u.backBytes);
      for (const request* v : std::span(free.data(), nFree)) {
        if (v == w) continue;
        cost += answerTime(*v, now, inFreeAfter, backFreeAfter) -
                answerTime(*v, now, inFree, backFree);
      }
    }
    if (!best || cost < bestCost ||
        (cost == bestCost &&
         (after(w) < after(best) || (after(w) == after(best) && w->since < best->since)))) {
      best = w;
      bestCost = cost;
    }
  }
  return best;
}

lineTurns::clock::time_point lineTurns::sleepFor(const request& me, clock::time_point now) const {
  clock::time_point until = clock::time_point::max();  // ready: the one it waits for wakes it
  if (const std::optional<clock::time_point> at = mayGoAt(me, now)) {
    if (*at > now) until = *at;
  } else {
    // Held by its channel's bound: an answer usually comes before the line has room anyway,
    // and then nobody need wake it. One that never comes is given up at its deadline.
    const clock::time_point room = roomFor(me, now);
    if (room > now) {
      until = room;
    } else if (std::optional<clock::time_point> deadline = owed_.firstDeadline(me.writer)) {
      until = *deadline;
    }
  }
  return std::min(until, now + kLongestWait);
}

void lineTurns::wakeDue(clock::time_point now) {
  if (!busy_) {
    if (request* chosen = choose(now)) chosen->cv.notify_one();
  }
  for (request* r : waiting_) {
    const std::optional<clock::time_point> at = mayGoAt(*r, now);
    if (at && *at > now && *at < r->sleepUntil) r->cv.notify_one();
  }
  if (changers_ > 0 && !busy_) changed_.notify_all();
}

lineTurns::clock::time_point lineTurns::acquire(int writer, const unit& u) {
  std::unique_lock guard(m_);
  request me;
  me.writer = writer;
  me.u = u;
  me.since = nowLocked();
  waiting_.push_back(&me);
  for (;;) {
    const clock::time_point now = nowLocked();
    if (owed_.expire(now)) projectBack(now);
    if (!busy_) {
      request* chosen = choose(now);
      if (chosen == &me) {
        // Everyone else who could have gone now has been passed over once more.
        for (request* r : waiting_) {
          if (r == &me) continue;
          const std::optional<clock::time_point> at = mayGoAt(*r, now);
          if (at && *at <= now) ++r->passes;
        }
        break;
      }
      if (chosen != nullptr) chosen->cv.notify_one();  // it may be asleep until later
    }
    me.sleepUntil = sleepFor(me, now);
    if (clock_) {
      me.cv.wait(guard);  // the test moves its clock and says so
    } else {
      me.cv.wait_until(guard, me.sleepUntil);
    }
  }
  std::erase(waiting_, &me);
  busy_ = true;
  last_ = writer;
  return me.since;
}

void lineTurns::acquireToChange() {
  std::unique_lock guard(m_);
  ++changers_;
  changed_.wait(guard, [&] { return !busy_; });
  --changers_;
  busy_ = true;
}

void lineTurns::release() {
  std::lock_guard guard(m_);
  busy_ = false;
  wakeDue(nowLocked());
}

void lineTurns::setBaud(int64_t baud) {
  std::lock_guard guard(m_);
  paced_ = baud > 0;
  in_ = lineClock(baud);
  back_ = wireAccount(baud);
  projectBack(nowLocked());
  wakeAll();
}

uint64_t lineTurns::writing(size_t bytes, int writer, const expectedAnswer& answer,
                           clock::time_point asked) {
  std::lock_guard guard(m_);
  const clock::time_point now = nowLocked();
  in_.wrote(bytes, now);
  const clock::time_point arrives = paced_ ? in_.freeAt() : now;
  if (answer.what != expectedAnswer::kind::none) back_.add(answer.bytes, arrives);
  return owed_.add(writer, answer, asked, arrives);
}

void lineTurns::withdraw(uint64_t seq) {
  std::lock_guard guard(m_);
  const clock::time_point now = nowLocked();
  owed_.withdraw(seq);
  projectBack(now);
  wakeDue(now);
}

lineTurns::clock::duration lineTurns::wireTime(size_t bytes) {
  std::lock_guard guard(m_);
  return in_.wireTime(bytes);
}

std::optional<answerOwner> lineTurns::answered(std::span<const uint8_t> p,
                                               clock::time_point& at) {
  std::lock_guard guard(m_);
  at = nowLocked();
  std::optional<answerOwner> owner = owed_.answered(p);
  owed_.expire(at);
  projectBack(at);
  wakeDue(at);
  return owner;
}

void lineTurns::projectBack(clock::time_point from) {
  // The packet that just came in was the last on the way back; what is still owed follows it,
  // each answer no sooner than its request has reached the chip. Answers the chip has passed
  // over will not come.
  back_.clear();
  back_.add(0, from);
  for (const owedAnswers::entry& e : owed_.entries()) {
    if (!e.passed) back_.add(e.answer.bytes, e.arrives);
  }
}

void lineTurns::forgetOwed() {
  std::lock_guard guard(m_);
  const clock::time_point now = nowLocked();
  owed_.clear();
  projectBack(now);
  wakeDue(now);
}

void lineTurns::wakeAll() {
  for (request* r : waiting_) r->cv.notify_one();
  changed_.notify_all();
}

void lineTurns::setClock(std::function<clock::time_point()> now) {
  std::lock_guard guard(m_);
  clock_ = std::move(now);
  wakeAll();
}

void lineTurns::clockMoved() {
  // As the steady clock's timers would: everyone looks again.
  std::lock_guard guard(m_);
  wakeAll();
}

int lineTurns::waiting() {
  std::lock_guard guard(m_);
  return static_cast<int>(waiting_.size());
}

size_t lineTurns::owed() {
  std::lock_guard guard(m_);
  return owed_.entries().size();
}

}  // namespace duskvale
