/*
 * Passes an answer between threads through a slot per sequence number: expect opens it, deliver
 * fills it, await takes the answer and removes it. Without a slot, deliver returns false and await
 * returns nothing at once.
 */
#include "device/awaited_answers.h"

#include <algorithm>

namespace duskvale {

void awaitedAnswers::expect(uint64_t seq) {
  std::lock_guard lock(m_);
  slots_.push_back(slot{seq, std::nullopt});
}

void awaitedAnswers::cancel(uint64_t seq) {
  std::lock_guard lock(m_);
  std::erase_if(slots_, [seq](const slot& s) { return s.seq == seq; });
}

bool awaitedAnswers::deliver(uint64_t seq, const packet& p) {
  {
    std::lock_guard lock(m_);
    // A filled slot no longer matches, so a second answer cannot overwrite the first.
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [seq](const slot& s) { return s.seq == seq && !s.answer; });
    if (it == slots_.end()) return false;
    it->answer = p;
  }
  // Writers share one condition variable; waking just one could pick the wrong one.
  arrived_.notify_all();
  return true;
}

std::optional<packet> awaitedAnswers::await(uint64_t seq, clock::time_point deadline) {
  std::unique_lock lock(m_);
  auto find = [&] {
    return std::find_if(slots_.begin(), slots_.end(), [seq](const slot& s) { return s.seq == seq; });
  };
  arrived_.wait_until(lock, deadline, [&] {
    auto it = find();
    return it == slots_.end() || it->answer.has_value();
  });
  // Searched again because slots_ may have changed while the wait released the lock, invalidating
  // iterators.
  auto it = find();
  if (it == slots_.end()) return std::nullopt;
  std::optional<packet> answer = std::move(it->answer);
  // Erased on timeout too, so a late deliver returns false.
  slots_.erase(it);
  return answer;
}

}  // namespace duskvale
