#include "startup/supervise.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using clock = heartbeatWatch::clock;
using names = std::vector<std::string>;

// Three loops whose work counts the test moves by hand (odd: at work), followed with a 5 s
// limit; "server" may be excused. All three start at work.
class heartbeatWatchTest : public ::testing::Test {
 protected:
  heartbeatWatchTest()
      : watch_({{"reader", [this] { return reader; }, nullptr},
                {"server", [this] { return server; }, [this] { return excused; }},
                {"other", [this] { return other; }, nullptr}},
               5s, t0) {}

  names at(clock::duration since) { return watch_.stalled(t0 + since); }

  const clock::time_point t0 = clock::now();
  uint64_t reader = 1, server = 7, other = 1;
  bool excused = false;

 private:
  heartbeatWatch watch_;
};

TEST_F(heartbeatWatchTest, LoopsThatKeepMovingAreAlive) {
  for (int s = 1; s <= 30; ++s) {
    reader += 2, server += 2, other += 2;  // a whole piece of work between two readings
    EXPECT_EQ(at(std::chrono::seconds(s)), names{}) << s << " s";
  }
}

TEST_F(heartbeatWatchTest, ALoopIsStalledOnceItHasBeenAtOnePieceOfWorkForLongerThanTheLimit) {
  EXPECT_EQ(at(5s), names{});
  EXPECT_EQ(at(5s + 1ms), (names{"reader", "server", "other"}));
}

// A loop that waits for work (an even count) is alive however long it waits: an idle daemon
// is never woken only to show it.
TEST_F(heartbeatWatchTest, ALoopThatWaitsIsNeverStalled) {
  ++reader, ++other;  // both back to waiting
  EXPECT_EQ(at(1s), names{});
  EXPECT_EQ(at(1h), names{"server"});
  ++reader;  // a new piece of work begins, and is timed from the reading that sees it
  EXPECT_EQ(at(1h + 1s), names{"server"});
  EXPECT_EQ(at(1h + 6s), names{"server"});
  EXPECT_EQ(at(1h + 6s + 1ms), (names{"reader", "server"}));
}

TEST_F(heartbeatWatchTest, EachLoopIsTimedFromItsOwnLastMove) {
  reader += 2, server += 2;
  EXPECT_EQ(at(4s), names{});
  reader += 2;
  EXPECT_EQ(at(8s), names{"other"});  // the server moved at 4 s, "other" never did
  other += 2;
  EXPECT_EQ(at(9s + 500ms), (names{"server"}));
  server += 2;  // moving once is enough to be alive again
  EXPECT_EQ(at(10s), names{});
  EXPECT_EQ(at(13s + 1ms), (names{"reader"}));
}

// A server whose port was taken has ended for good and was reported; it stops the watchdog
// from being fed no more than a live one does.
TEST_F(heartbeatWatchTest, AnExcusedLoopIsNeverStalled) {
  excused = true;
  reader += 2, other += 2;
  EXPECT_EQ(at(5s), names{});
  reader += 2, other += 2;
  EXPECT_EQ(at(60s), names{});
  EXPECT_EQ(at(66s), (names{"reader", "other"}));
}

}  // namespace
}  // namespace duskvale

namespace duskvale {
namespace {

TEST(daemonNameTest, IsTheConfigurationFilesBaseNameWithoutItsExtension) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"/etc/duskvale/config.ini", "config"},
      {"/etc/duskvale/A.ini", "A"},
      {"chip-2.conf.ini", "chip-2.conf"},
      {"relative/dir/plain", "plain"},
      {"/etc/duskvale/.ini", ".ini"},
      {"/var/lib.d/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonName(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace duskvale
