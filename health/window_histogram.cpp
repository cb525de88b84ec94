#include "health/window_histogram.h"

#include <algorithm>

namespace duskvale {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr auto kRelaxed = std::memory_order_relaxed;

int64_t sliceNumber(windowHistogram::clock::time_point t) {
  return t.time_since_epoch() / windowHistogram::kSliceLength;
}

// The bucket of `d`: the first whose bound is not below it, or the one above every bound. The
// bounds are inclusive and `d` is rounded up to whole microseconds first, so 50 us falls into
// the first bucket and 50 us and 1 ns into the second.
size_t bucketOf(nanoseconds d) {
  const int64_t us = (d.count() + 999) / 1000;
  const auto& b = windowHistogram::kBucketBounds;
  return static_cast<size_t>(std::lower_bound(b.begin(), b.end(), us) - b.begin());
}

}  // namespace

void windowHistogram::record(nanoseconds d, clock::time_point now) {
  const int64_t number = sliceNumber(now);
  slice& s = slices_[static_cast<size_t>(number) % kSlices];
  if (s.number.load(std::memory_order_acquire) != number) {
    // The slice still holds the turn kSlices before this one, or an older one: emptied first,
    // then given its new number, so a reader never takes old counts for new ones.
    for (std::atomic<uint32_t>& c : s.counts) c.store(0, kRelaxed);
    s.number.store(number, std::memory_order_release);
  }
  s.counts[bucketOf(d)].fetch_add(1, kRelaxed);
}

std::array<uint64_t, windowHistogram::kBuckets> windowHistogram::window(
    clock::time_point now) const {
  std::array<uint64_t, kBuckets> sum{};
  const int64_t current = sliceNumber(now);
  for (const slice& s : slices_) {
    const int64_t number = s.number.load(std::memory_order_acquire);
    if (number < 0 || number > current || number <= current - static_cast<int64_t>(kSlices)) {
      continue;  // empty, or a turn that has gone by
    }
    for (size_t i = 0; i < kBuckets; ++i) sum[i] += s.counts[i].load(kRelaxed);
  }
  return sum;
}

uint64_t windowHistogram::samples(clock::time_point now) const {
  const std::array<uint64_t, kBuckets> counts = window(now);
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  return total;
}

std::optional<microseconds> windowHistogram::quantile(double q, clock::time_point now) const {
  const std::array<uint64_t, kBuckets> counts = window(now);
  uint64_t total = 0;
  for (uint64_t c : counts) total += c;
  if (total == 0) return std::nullopt;
  // The rank of the quantile among the samples, and the bucket that holds it; inside the
  // bucket the samples are taken as spread evenly from its lower bound to its upper one.
  const double rank = q * static_cast<double>(total);
  uint64_t below = 0;
  for (size_t i = 0; i < kBuckets; ++i) {
    if (counts[i] == 0 || static_cast<double>(below + counts[i]) < rank) {
      below += counts[i];
      continue;
    }
    if (i == kBuckets - 1) return microseconds{kBucketBounds.back()};
    const double lower = i == 0 ? 0.0 : static_cast<double>(kBucketBounds[i - 1]);
    const double upper = static_cast<double>(kBucketBounds[i]);
    const double within = (rank - static_cast<double>(below)) / static_cast<double>(counts[i]);
    return microseconds{static_cast<int64_t>(lower + (upper - lower) * within + 0.5)};
  }
  return microseconds{kBucketBounds.back()};  // q above 1: the largest there is
}

void windowHistogram::reset() {
  for (slice& s : slices_) {
    for (std::atomic<uint32_t>& c : s.counts) c.store(0, kRelaxed);
    s.number.store(-1, kRelaxed);
  }
}

}  // namespace duskvale
