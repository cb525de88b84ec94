#include "startup/supervise.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using clock = heartbeatWatch::clock;
using names = std::vector<std::string>;

// Three loops whose heartbeats the test moves by hand, followed with a 5 s limit; "server" may
// be excused.
class heartbeatWatchTest : public ::testing::Test {
 protected:
  heartbeatWatchTest()
      : watch_({{"reader", [this] { return reader; }, nullptr},
                {"server", [this] { return server; }, [this] { return excused; }},
                {"other", [this] { return other; }, nullptr}},
               5s, t0) {}

  names at(clock::duration since) { return watch_.stalled(t0 + since); }

  const clock::time_point t0 = clock::now();
  uint64_t reader = 0, server = 7, other = 0;
  bool excused = false;

 private:
  heartbeatWatch watch_;
};

TEST_F(heartbeatWatchTest, LoopsThatKeepMovingAreAlive) {
  for (int s = 1; s <= 30; ++s) {
    ++reader, ++server, ++other;
    EXPECT_EQ(at(std::chrono::seconds(s)), names{}) << s << " s";
  }
}

TEST_F(heartbeatWatchTest, ALoopIsStalledOnceItHasNotMovedForLongerThanTheLimit) {
  EXPECT_EQ(at(5s), names{});
  EXPECT_EQ(at(5s + 1ms), (names{"reader", "server", "other"}));
}

TEST_F(heartbeatWatchTest, EachLoopIsTimedFromItsOwnLastMove) {
  ++reader, ++server;
  EXPECT_EQ(at(4s), names{});
  ++reader;
  EXPECT_EQ(at(8s), names{"other"});  // the server moved at 4 s, "other" never did
  ++other;
  EXPECT_EQ(at(9s + 500ms), (names{"server"}));
  ++server;  // moving once is enough to be alive again
  EXPECT_EQ(at(10s), names{});
  EXPECT_EQ(at(13s + 1ms), (names{"reader"}));
}

// A server whose port was taken has ended for good and was reported; it stops the watchdog
// from being fed no more than a live one does.
TEST_F(heartbeatWatchTest, AnExcusedLoopIsNeverStalled) {
  excused = true;
  ++reader, ++other;
  EXPECT_EQ(at(5s), names{});
  ++reader, ++other;
  EXPECT_EQ(at(60s), names{});
  EXPECT_EQ(at(66s), (names{"reader", "other"}));
}

}  // namespace
}  // namespace duskvale
