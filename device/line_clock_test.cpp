// The way in's account: about one packet on the line, whatever was written before.
#include "device/line_clock.h"

#include <chrono>

#include <gtest/gtest.h>

namespace duskvale::testing {
namespace {

// The wire time of n bytes at 921600 baud, 8N1, exactly: 10850.69 ns a byte.
std::chrono::nanoseconds wire(int64_t n) {
  return std::chrono::nanoseconds(n * 10 * 1'000'000'000LL / 921600);
}

TEST(lineClockTest, KeepsAboutOnePacketOnTheLine) {
  using clock = lineClock::clock;
  lineClock line(921600);
  const clock::time_point t0{std::chrono::seconds(100)};
  EXPECT_EQ(line.waitBeforeWrite(t0), clock::duration::zero());  // an idle line
  line.wrote(1000, t0);
  EXPECT_EQ(line.waitBeforeWrite(t0), wire(1000) - wire(lineClock::kAllowanceBytes));
  EXPECT_EQ(line.waitBeforeWrite(t0 + wire(1000)), clock::duration::zero());
  line.wrote(300, t0 + wire(500));  // queued behind the 500 bytes still on the line
  EXPECT_EQ(line.freeAt(), t0 + wire(1300));
  line.wrote(10, t0 + std::chrono::seconds(5));  // after an idle spell the line starts afresh
  EXPECT_EQ(line.freeAt(), t0 + std::chrono::seconds(5) + wire(10));
  EXPECT_EQ(lineClock(0).waitBeforeWrite(t0), clock::duration::zero());
}

}  // namespace
}  // namespace duskvale::testing
