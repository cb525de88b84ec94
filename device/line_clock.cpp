#include "device/line_clock.h"

#include <algorithm>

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

lineTurns::request* lineTurns::choose(clock::time_point now, clock::time_point& wake) {
  wake = clock::time_point::max();
  std::vector<request*> ready;
  std::vector<request*> free;  // not held back by their channel's bound
  for (request* r : waiting_) {
    const std::optional<clock::time_point> at = mayGoAt(*r, now);
    if (!at) {
      if (auto deadline = owed_.firstDeadline(r->writer)) wake = std::min(wake, *deadline);
      continue;
    }
    free.push_back(r);
    if (*at <= now) {
      ready.push_back(r);
    } else {
      wake = std::min(wake, *at);
    }
  }
  if (ready.empty()) return nullptr;

  // Whoever was passed over while it could have gone goes now, the most often passed first.
  request* best = nullptr;
  for (request* r : ready) {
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
  for (request* w : ready) {
    clock::duration cost = clock::duration::zero();
    if (paced_) {
      const clock::time_point inFreeAfter = std::max(inFree, now) + in_.wireTime(w->u.inBytes);
      const clock::time_point backFreeAfter =
          std::max(backFree, inFreeAfter) + in_.wireTime(w->u.backBytes);
      for (const request* v : free) {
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

lineTurns::clock::time_point lineTurns::acquire(int writer, const unit& u) {
  std::unique_lock guard(m_);
  request me{writer, u, nowLocked()};
  waiting_.push_back(&me);
  // A writer whose turn comes before that of the one now timing the line may have come.
  changed_.notify_all();
  for (;;) {
    const clock::time_point now = nowLocked();
    if (owed_.expire(now)) projectBack(now);
    clock::time_point wake = clock::time_point::max();
    if (!busy_) {
      request* chosen = choose(now, wake);
      if (chosen == &me) {
        // Everyone else who could have gone now has been passed over once more.
        for (request* r : waiting_) {
          if (r == &me) continue;
          const std::optional<clock::time_point> at = mayGoAt(*r, now);
          if (at && *at <= now) ++r->passes;
        }
        break;
      }
      if (chosen != nullptr) changed_.notify_all();  // its thread may be asleep until later
    }
    if (clock_) {
      changed_.wait(guard);  // the test moves its clock and says so
    } else {
      changed_.wait_until(guard, std::min(wake, now + kLongestWait));
    }
  }
  std::erase(waiting_, &me);
  busy_ = true;
  last_ = writer;
  return me.since;
}

void lineTurns::acquireToChange() {
  std::unique_lock guard(m_);
  changed_.wait(guard, [&] { return !busy_; });
  busy_ = true;
}

void lineTurns::release() {
  {
    std::lock_guard guard(m_);
    busy_ = false;
  }
  changed_.notify_all();
}

void lineTurns::setBaud(int64_t baud) {
  std::lock_guard guard(m_);
  paced_ = baud > 0;
  in_ = lineClock(baud);
  back_ = wireAccount(baud);
  projectBack(nowLocked());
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
  {
    std::lock_guard guard(m_);
    owed_.withdraw(seq);
    projectBack(nowLocked());
  }
  changed_.notify_all();
}

lineTurns::clock::duration lineTurns::wireTime(size_t bytes) {
  std::lock_guard guard(m_);
  return in_.wireTime(bytes);
}

std::optional<answerOwner> lineTurns::answered(std::span<const uint8_t> p,
                                               clock::time_point& at) {
  std::optional<answerOwner> owner;
  {
    std::lock_guard guard(m_);
    at = nowLocked();
    owner = owed_.answered(p);
    owed_.expire(at);
    projectBack(at);
  }
  changed_.notify_all();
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
  {
    std::lock_guard guard(m_);
    owed_.clear();
    projectBack(nowLocked());
  }
  changed_.notify_all();
}

void lineTurns::setClock(std::function<clock::time_point()> now) {
  {
    std::lock_guard guard(m_);
    clock_ = std::move(now);
  }
  changed_.notify_all();
}

void lineTurns::clockMoved() {
  { std::lock_guard guard(m_); }
  changed_.notify_all();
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
