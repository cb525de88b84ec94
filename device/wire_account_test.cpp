// A line's time account, kept exactly.
#include "device/wire_account.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace duskvale::testing {
namespace {

// A byte takes 10850.69 ns at 921600 baud. Rounded to 10850 per byte the account would run
// 64 ppm fast and lose 5.9 bytes of every second at full load; kept exactly, a second's worth of
// bytes written one at a time takes a second to the nanosecond, and an hour's an hour.
TEST(wireAccountTest, TheAccountDoesNotDriftByteByByte) {
  using clock = wireAccount::clock;
  const clock::time_point t0{std::chrono::seconds(100)};
  struct testCase {
    int64_t bytesPerWrite;
    int64_t writes;
    clock::duration total;
  };
  const testCase cases[] = {
      {1, 92160, std::chrono::seconds(1)},           // 921600 bits, one byte at a time
      {327, 1, std::chrono::nanoseconds(3548177)},   // a speech packet: 3548177.08 ns
      {327, 3, std::chrono::nanoseconds(10644531)},  // three: rounded once, not three times
      {160, 576 * 3600, std::chrono::hours(1)},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.bytesPerWrite) + " bytes x " + std::to_string(c.writes));
    wireAccount line(921600);
    for (int64_t i = 0; i < c.writes; ++i) line.add(static_cast<size_t>(c.bytesPerWrite), t0);
    EXPECT_EQ(line.freeAt() - t0, c.total);
  }
  EXPECT_EQ(wireAccount(921600).wireTime(1), std::chrono::nanoseconds(10850));
  EXPECT_EQ(wireAccount(921600).wireTime(1000), std::chrono::nanoseconds(10850694));
  EXPECT_EQ(wireAccount(0).wireTime(1000), clock::duration::zero());  // no rate: no time
}

}  // namespace
}  // namespace duskvale::testing
