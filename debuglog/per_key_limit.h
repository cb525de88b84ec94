// Lets a line about a key (a sender's address) through at most once per interval, so that a
// flood of refused datagrams costs the debug log a line a second per sender, and the console a
// line every ten minutes, not one per datagram; `take` also counts what was held back.
//
// It remembers a bounded number of keys; when every one of them has had a line within the
// interval, a new key waits its turn too, so the log takes at most `keys` lines per interval
// whatever the senders do. Not thread-safe: one per channel server, on its own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace duskvale {

class perKeyLimit {
 public:
  using clock = std::chrono::steady_clock;
  using key = std::array<uint8_t, 16>;

  static constexpr std::chrono::seconds kInterval{1};
  static constexpr size_t kKeys = 64;

  explicit perKeyLimit(clock::duration interval = kInterval, size_t keys = kKeys)
      : interval_(interval), keys_(keys) {}

  // Whether a line about `k` may be written at `now`; if so, it counts as written.
  bool allow(const key& k, clock::time_point now) { return take(k, now).has_value(); }

  // As allow, counting the events about `k`: when a line may be written, how many events it
  // stands for, this one and those held back since the key's last line (fewer when the key was
  // forgotten meanwhile to make room for another).
  std::optional<uint64_t> take(const key& k, clock::time_point now) {
    entry* oldest = nullptr;
    for (entry& e : entries_) {
      if (e.k == k) {
        ++e.held;
        if (now - e.last < interval_) return std::nullopt;
        e.last = now;
        return std::exchange(e.held, 0);
      }
      if (oldest == nullptr || e.last < oldest->last) oldest = &e;
    }
    if (entries_.size() < keys_) {
      entries_.push_back({k, now, 0});
      return 1;
    }
    if (now - oldest->last < interval_) return std::nullopt;
    *oldest = {k, now, 0};
    return 1;
  }

 private:
  struct entry {
    key k;
    clock::time_point last;
    uint64_t held;  // events since the last line
  };
  const clock::duration interval_;
  const size_t keys_;
  std::vector<entry> entries_;
};

}  // namespace duskvale
