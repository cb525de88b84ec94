#include "debuglog/per_key_limit.h"

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;

perKeyLimit::key keyOf(uint8_t n) {
  perKeyLimit::key k{};
  k[15] = n;
  return k;
}

TEST(PerKeyLimitTest, OneLineAnIntervalForEachKey) {
  perKeyLimit limit(1s, 4);
  const perKeyLimit::clock::time_point t0{};
  EXPECT_TRUE(limit.allow(keyOf(1), t0));
  EXPECT_FALSE(limit.allow(keyOf(1), t0 + 999ms));
  EXPECT_TRUE(limit.allow(keyOf(2), t0 + 10ms));  // another key is not held up
  EXPECT_TRUE(limit.allow(keyOf(1), t0 + 1s));
  EXPECT_FALSE(limit.allow(keyOf(1), t0 + 1500ms));
}

// With every remembered key fresh, a new one waits too: a flood from ever new addresses costs
// at most `keys` lines an interval, and no key gets two lines within one.
TEST(PerKeyLimitTest, ManyKeysCostAtMostTheRememberedNumberAnInterval) {
  perKeyLimit limit(1s, 4);
  const perKeyLimit::clock::time_point t0{};
  int allowed = 0;
  for (uint8_t n = 0; n < 50; ++n)
    allowed += limit.allow(keyOf(n), t0 + std::chrono::milliseconds(n));
  EXPECT_EQ(allowed, 4);
  EXPECT_FALSE(limit.allow(keyOf(0), t0 + 500ms));
  // Once the oldest is an interval old, its place goes to a new key.
  EXPECT_TRUE(limit.allow(keyOf(40), t0 + 1s));
  EXPECT_FALSE(limit.allow(keyOf(41), t0 + 1s));
}

// The counts a line carries: every event since the key's last line, the one that gets the line
// included, and none of another key's.
TEST(PerKeyLimitTest, TakeCountsWhatWasHeldBack) {
  perKeyLimit limit(10min, 2);
  const perKeyLimit::clock::time_point t0{};
  EXPECT_EQ(limit.take(keyOf(1), t0), 1u);
  for (int i = 1; i <= 36; ++i) EXPECT_EQ(limit.take(keyOf(1), t0 + i * 1s), std::nullopt);
  EXPECT_EQ(limit.take(keyOf(2), t0 + 5min), 1u);
  EXPECT_EQ(limit.take(keyOf(1), t0 + 10min), 37u);
  EXPECT_EQ(limit.take(keyOf(1), t0 + 11min), std::nullopt);
  EXPECT_EQ(limit.take(keyOf(1), t0 + 20min), 2u);
  // A third key takes the place of the oldest once it is an interval old. The key forgotten
  // waits while every remembered one is fresh, and then starts again from one.
  EXPECT_EQ(limit.take(keyOf(3), t0 + 21min), 1u);
  EXPECT_EQ(limit.take(keyOf(2), t0 + 22min), std::nullopt);
  EXPECT_EQ(limit.take(keyOf(2), t0 + 31min), 1u);
}

}  // namespace
}  // namespace duskvale
