#include "device/turn_scheduler.h"

#include <algorithm>
#include <array>

namespace duskvale {

void turnScheduler::setBaud(int64_t baud, clock::time_point now) {
  paced_ = baud > 0;
  in_ = lineClock(baud);
  back_ = wireAccount(baud);
  projectBack(now);
}

turnScheduler::ticket turnScheduler::ask(int writer, const unit& u, clock::time_point now) {
  waiting_.push_back(request{nextTicket_, writer, u, now});
  return nextTicket_++;
}

std::optional<turnScheduler::clock::time_point> turnScheduler::mayGoAt(
    const request& r, clock::time_point now) const {
  if (!paced_) return now;
  if (r.writer != kDaemon && owed_.owedAtChip(r.writer, now) >= kOwedPerChannel) {
    return std::nullopt;
  }
  return roomFor(r, now);
}

turnScheduler::clock::time_point turnScheduler::roomFor(const request& r,
                                                        clock::time_point now) const {
  if (!paced_) return now;
  // Its bytes may start once the way in has room; they reach the chip a wire time later, and
  // by then the way back must have no more than the allowance left of the answers owed before.
  const clock::time_point backRoom =
      back_.freeAt() - in_.wireTime(kBackAllowanceBytes + r.u.inBytes);
  return std::max({in_.roomAt(), backRoom, now});
}

turnScheduler::clock::time_point turnScheduler::soonest(const request& r,
                                                        clock::time_point now) const {
  if (const std::optional<clock::time_point> at = mayGoAt(r, now)) return *at;
  // Held by its channel's bound: an answer usually comes before the line has room anyway, and
  // that is news the owner brings. One that never comes is given up just after its deadline.
  const std::optional<clock::time_point> deadline = owed_.firstDeadline(r.writer);
  const clock::time_point givenUp =
      deadline ? *deadline + clock::duration(1) : clock::time_point::max();
  return std::max(roomFor(r, now), givenUp);
}

turnScheduler::turn turnScheduler::next(clock::time_point now) {
  if (owed_.expire(now)) projectBack(now);
  turn t;
  if (const request* r = choose(now)) {
    t.who = r->id;
    t.at = now;
    return t;
  }
  for (const request& r : waiting_) {
    const clock::time_point at = soonest(r, now);
    if (!t.who || at < t.at) {
      t.who = r.id;
      t.at = at;
    }
  }
  return t;
}

void turnScheduler::take(ticket t, clock::time_point now) {
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const request& r) { return r.id == t; });
  if (it == waiting_.end()) return;
  for (request& r : waiting_) {
    if (r.id == t) continue;
    const std::optional<clock::time_point> at = mayGoAt(r, now);
    if (at && *at <= now) ++r.passes;
  }
  last_ = it->writer;
  waiting_.erase(it);
}

turnScheduler::clock::time_point turnScheduler::answerTime(const request& r, clock::time_point now,
                                                           clock::time_point inFree,
                                                           clock::time_point backFree) const {
  const clock::time_point start =
      std::max({now, inFree - in_.wireTime(lineClock::kAllowanceBytes),
                backFree - in_.wireTime(kBackAllowanceBytes + r.u.inBytes)});
  const clock::time_point arrives = std::max(inFree, start) + in_.wireTime(r.u.inBytes);
  return std::max(backFree, arrives) + in_.wireTime(r.u.backBytes);
}

const turnScheduler::request* turnScheduler::choose(clock::time_point now) const {
  // A handful of writers: on the stack, as every packet comes through here.
  std::array<const request*, kChooseRoom> ready;
  std::array<const request*, kChooseRoom> free;  // not held back by their channel's bound
  size_t nReady = 0;
  size_t nFree = 0;
  for (const request& r : waiting_) {
    if (nFree == kChooseRoom) break;  // more requests than writers: the rest wait a turn
    const std::optional<clock::time_point> at = mayGoAt(r, now);
    if (!at) continue;
    free[nFree++] = &r;
    if (*at <= now) ready[nReady++] = &r;
  }
  if (nReady == 0) return nullptr;

  // Whoever was passed over while it could have gone goes now, the most often passed first.
  const request* best = nullptr;
  for (const request* r : std::span(ready.data(), nReady)) {
    if (r->passes == 0) continue;
    if (!best || r->passes > best->passes ||
        (r->passes == best->passes && r->since < best->since)) {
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
  for (const request* w : std::span(ready.data(), nReady)) {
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

uint64_t turnScheduler::writing(size_t bytes, int writer, const expectedAnswer& answer,
                                clock::time_point asked, clock::time_point now) {
  in_.wrote(bytes, now);
  const clock::time_point arrives = paced_ ? in_.freeAt() : now;
  if (answer.what != expectedAnswer::kind::none) back_.add(answer.bytes, arrives);
  return owed_.add(writer, answer, asked, arrives);
}

void turnScheduler::withdraw(uint64_t seq, clock::time_point now) {
  owed_.withdraw(seq);
  projectBack(now);
}

std::optional<answerOwner> turnScheduler::answered(std::span<const uint8_t> p,
                                                   clock::time_point now) {
  std::optional<answerOwner> owner = owed_.answered(p);
  owed_.expire(now);
  projectBack(now);
  return owner;
}

void turnScheduler::forgetOwed(clock::time_point now) {
  owed_.clear();
  projectBack(now);
}

void turnScheduler::projectBack(clock::time_point from) {
  // The packet that just came in was the last on the way back; what is still owed follows it,
  // each answer no sooner than its request has reached the chip. Answers the chip has passed
  // over will not come.
  back_.clear();
  back_.add(0, from);
  for (const owedAnswers::entry& e : owed_.entries()) {
    if (!e.passed) back_.add(e.answer.bytes, e.arrives);
  }
}

}  // namespace duskvale
