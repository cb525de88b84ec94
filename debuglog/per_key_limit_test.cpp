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

}  // namespace
}  // namespace duskvale
