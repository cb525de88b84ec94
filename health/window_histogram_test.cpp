// The round trip's histogram: quantiles within buckets, bucket edges, and the minute-long window
// of ten-second slices as the clock moves on.
#include "health/window_histogram.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using std::chrono::nanoseconds;
using clock = windowHistogram::clock;

// An arbitrary moment at the start of a slice.
const clock::time_point kT0 = clock::time_point{} + 1000s;

struct quantileCase {
  const char* name;
  std::vector<std::pair<nanoseconds, int>> samples;  // duration, how many
  double q;
  std::optional<microseconds> expected;
};

TEST(windowHistogramTest, QuantileIsInterpolatedWithinItsBucket) {
  const quantileCase cases[] = {
      {"nothing recorded", {}, 0.5, std::nullopt},
      // 3.6 ms lies in (3 ms, 4 ms]: one sample is spread over the whole bucket.
      {"one sample, median", {{3600us, 1}}, 0.5, 3500us},
      {"one sample, p99", {{3600us, 1}}, 0.99, 3990us},
      // 60 in (800 us, 1 ms], 40 in (8 ms, 10 ms]: rank 50 is the 50th of the first 60, rank 99
      // the 39th of the other 40.
      {"two groups, median", {{1ms, 60}, {10ms, 40}}, 0.5, 967us},
      {"two groups, p99", {{1ms, 60}, {10ms, 40}}, 0.99, 9950us},
      {"bound is inclusive", {{50us, 1}}, 0.5, 25us},
      {"a nanosecond above a bound", {{50us + 1ns, 1}}, 0.5, 75us},
      {"zero", {{0ns, 1}}, 0.5, 25us},
      {"above the last bound", {{3s, 1}}, 0.5, 2000000us},
      {"the largest bucket but one", {{2s, 1}}, 0.5, 1750000us},
  };
  for (const quantileCase& c : cases) {
    SCOPED_TRACE(c.name);
    windowHistogram h;
    for (const auto& [d, n] : c.samples) {
      for (int i = 0; i < n; ++i) h.record(d, kT0);
    }
    EXPECT_EQ(h.quantile(c.q, kT0), c.expected);
  }
}

TEST(windowHistogramTest, WindowCoversTheCurrentSliceAndTheFiveBefore) {
  windowHistogram h;
  h.record(1ms, kT0);          // slice 100
  h.record(1ms, kT0 + 9s);     // slice 100
  h.record(10ms, kT0 + 25s);   // slice 102
  EXPECT_EQ(h.samples(kT0 + 9s), 2u);
  EXPECT_EQ(h.samples(kT0 + 25s), 3u);
  EXPECT_EQ(h.samples(kT0 + 59s), 3u);   // slice 105: 100 is still one of the six
  EXPECT_EQ(h.samples(kT0 + 60s), 1u);   // slice 106: 100 has gone by
  EXPECT_EQ(h.quantile(0.5, kT0 + 60s), 9000us);
  EXPECT_EQ(h.samples(kT0 + 79s), 1u);
  EXPECT_EQ(h.samples(kT0 + 80s), 0u);   // slice 108: 102 has gone by too
  EXPECT_EQ(h.quantile(0.5, kT0 + 80s), std::nullopt);
  // A moment before a slice was filled does not see it.
  EXPECT_EQ(h.samples(kT0 - 1s), 0u);
}

TEST(windowHistogramTest, SliceIsEmptiedWhenItsNextTurnBegins) {
  windowHistogram h;
  for (int i = 0; i < 5; ++i) h.record(1ms, kT0);  // slice 100 in place 4 of 6
  h.record(5ms, kT0 + 60s);                        // slice 106 takes place 4 again
  EXPECT_EQ(h.samples(kT0 + 60s), 1u);
  EXPECT_EQ(h.quantile(0.5, kT0 + 60s), 4500us);
  // Much later the same place comes round again; nothing of the slices before is left.
  h.record(5ms, kT0 + 3600s);
  EXPECT_EQ(h.samples(kT0 + 3600s), 1u);
}

TEST(windowHistogramTest, EverySliceOfTheMinuteCounts) {
  windowHistogram h;
  for (int s = 0; s < 6; ++s) h.record(1ms, kT0 + s * 10s);
  EXPECT_EQ(h.samples(kT0 + 55s), 6u);
  EXPECT_EQ(h.samples(kT0 + 65s), 5u);
  h.reset();
  EXPECT_EQ(h.samples(kT0 + 55s), 0u);
  h.record(1ms, kT0 + 55s);
  EXPECT_EQ(h.samples(kT0 + 55s), 1u);
}

}  // namespace
}  // namespace duskvale
