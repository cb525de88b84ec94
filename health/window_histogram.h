// A histogram of durations over the last minute, for quantiles such as a channel's p50 and p99
// round trip.
//
// Durations fall into fixed buckets (kBucketBounds, 50 us to 2 s and one bucket above). Time is
// cut into slices of kSliceLength; the histogram keeps the counts of the kSlices latest ones and
// a quantile is taken over the slices that `now` still reaches: the current one and the five
// before it, so the last 50 to 60 seconds. A slice is emptied when the first duration of its
// next turn arrives.
//
// Threads: `record` is meant for one thread at a time (the serial reader records every round
// trip); should two ever record at once, some samples may be lost, nothing worse.
// `quantile` and `samples` may run on any thread at the same time as `record`; they see the
// counts as they are at that moment, one slice possibly half emptied. No lock, no allocation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace duskvale {

class windowHistogram {
 public:
  using clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kSliceLength{10};
  static constexpr size_t kSlices = 6;
  // The upper bound of each bucket but the last, in microseconds: a duration d falls into the
  // first bucket whose bound is >= d; the last bucket takes everything above 2 s.
  static constexpr std::array<int64_t, 43> kBucketBounds = {
      50,      100,     150,     200,     250,     300,     400,     500,     600,
      800,     1000,    1200,    1500,    2000,    2500,    3000,    4000,    5000,
      6000,    8000,    10000,   12000,   15000,   20000,   25000,   30000,   40000,
      50000,   60000,   80000,   100000,  120000,  150000,  200000,  250000,  300000,
      400000,  500000,  600000,  800000,  1000000, 1500000, 2000000};
  static constexpr size_t kBuckets = kBucketBounds.size() + 1;

  // Counts duration `d`, measured at `now`, in the slice of `now`.
  void record(std::chrono::nanoseconds d, clock::time_point now);

  // The q-quantile (0 < q <= 1) of the durations recorded in the slices that `now` reaches,
  // estimated within its bucket by linear interpolation (the bucket above 2 s gives 2 s); none
  // when no duration was recorded there.
  std::optional<std::chrono::microseconds> quantile(double q, clock::time_point now) const;
  // How many durations the slices that `now` reaches hold.
  uint64_t samples(clock::time_point now) const;

  // Forgets every duration. Not while another thread records.
  void reset();

 private:
  struct slice {
    std::atomic<int64_t> number{-1};  // which kSliceLength of the clock it counts; -1: none yet
    std::array<std::atomic<uint32_t>, kBuckets> counts{};
  };
  // The slice that counts the moment `t` (the clock's count in ns), emptied first when it
  // still holds an earlier turn.
  slice& sliceFor(int64_t t);
  // The counts over the slices that `now` reaches, bucket by bucket.
  std::array<uint64_t, kBuckets> window(clock::time_point now) const;

  std::array<slice, kSlices> slices_;
  // The recording thread's own: where the slice of the last recording began (ns) and which it
  // is, so that a recording within the same slice needs no division. Atomic only so that a
  // second recorder, should there be one, is no data race.
  std::atomic<int64_t> currentStart_{-1};
  std::atomic<uint32_t> current_{0};
};

}  // namespace duskvale
