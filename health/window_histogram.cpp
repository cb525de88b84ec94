#include "health/window_histogram.h"

#include <algorithm>

namespace duskvale {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr int64_t kSliceNs = nanoseconds(windowHistogram::kSliceLength).count();

int64_t sliceNumber(windowHistogram::clock::time_point t) {
  return t.time_since_epoch() / windowHistogram::kSliceLength;
}

// The bucket bounds in nanoseconds, so a duration finds its bucket without a division.
constexpr std::array<int64_t, windowHistogram::kBucketBounds.size()> boundsInNs() {
  std::array<int64_t, windowHistogram::kBucketBounds.size()> ns{};
  for (size_t i = 0; i < ns.size(); ++i) ns[i] = windowHistogram::kBucketBounds[i] * 1000;
  return ns;
}
constexpr auto kBoundsNs = boundsInNs();

// The bucket of `d`: the first whose bound is not below it, or the one above every bound. The
// bounds are inclusive, so 50 us falls into the first bucket and 50 us and 1 ns into the
// second.
size_t bucketOf(nanoseconds d) {
  return static_cast<size_t>(std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), d.count()) -
                             kBoundsNs.begin());
}

}  // namespace

windowHistogram::slice& windowHistogram::sliceFor(int64_t t) {
  const int64_t start = currentStart_.load(kRelaxed);
  if (start >= 0 && t >= start && t - start < kSliceNs) {
    return slices_[current_.load(kRelaxed)];
  }
  const int64_t number = t / kSliceNs;
  const auto at = static_cast<uint32_t>(number % static_cast<int64_t>(kSlices));
  slice& s = slices_[at];
  if (s.number.load(std::memory_order_acquire) != number) {
    // The slice still holds the turn kSlices before this one, or an older one: emptied first,
    // then given its new number, so a reader never takes old counts for new ones.
    for (std::atomic<uint32_t>& c : s.counts) c.store(0, kRelaxed);
    s.number.store(number, std::memory_order_release);
  }
  current_.store(at, kRelaxed);
  currentStart_.store(number * kSliceNs, kRelaxed);
  return s;
}

void windowHistogram::record(nanoseconds d, clock::time_point now) {
  std::atomic<uint32_t>& bucket =
      sliceFor(std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count())
          .counts[bucketOf(d)];
  // One recorder at a time: a plain load and store, no locked instruction.
  bucket.store(bucket.load(kRelaxed) + 1, kRelaxed);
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
  currentStart_.store(-1, kRelaxed);
  current_.store(0, kRelaxed);
}

}  // namespace duskvale
