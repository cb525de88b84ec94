// The counters' own parts: the round trips as measured, the kernel's running drop count, the process-wide sets and their reading, and
// counting from the daemon's threads at once.
#include "health/counters.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "health/render.h"

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;
using clock = std::chrono::steady_clock;

const clock::time_point kT0 = clock::time_point{} + 1000s;

// The serial link pairs each answer with its own write; the meter keeps what it is told, late
// answers as late as they were.
TEST(roundTripMeterTest, KeepsEachRoundTripAsMeasured) {
  roundTripMeter m;
  m.measured(3ms, kT0 + 3ms);
  m.measured(4ms, kT0 + 5ms);
  m.measured(1000ms, kT0 + 1005ms);  // a backlogged chip's answer reads as late as it came
  m.measured(-1us, kT0 + 1006ms);    // timed on two threads' clock readings: no time at all
  EXPECT_EQ(m.count(), 4u);
  EXPECT_EQ(m.total(), 1007000us);
  EXPECT_GE(m.quantile(0.99, kT0 + 1006ms), 900000us);  // to the histogram's resolution
  m.reset();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.quantile(0.5, kT0 + 1006ms), std::nullopt);
}

TEST(kernelDropTrackerTest, RunningCountBecomesNewDrops) {
  struct step {
    uint32_t cumulative;
    uint32_t added;
  };
  const step steps[] = {
      {0, 0},            // no drop yet: the datagram carries no count
      {5, 5},            // five dropped before this datagram was queued
      {5, 0},            // none since
      {0, 0},            // a datagram without the count says nothing new
      {8, 3},            //
      {6, 0},            // behind the last: never counted twice
      {0x7FFFFFF0u, 0x7FFFFFF0u - 8},  // floods of two billion
      {0xFFFFFFE0u, 0x7FFFFFF0u},
      {0x10u, 0x30u},    // past 2^32
  };
  kernelDropTracker t;
  for (const step& s : steps) {
    SCOPED_TRACE(s.cumulative);
    EXPECT_EQ(t.newDrops(s.cumulative), s.added);
  }
}

TEST(countersTest, ChannelsAreSeparateAndResetClearsThemAll) {
  resetCounters();
  count(channelCounters(0x40).datagramsIn);
  count(channelCounters(0x42).datagramsIn);
  count(channelCounters(0x42).datagramsIn);
  count(channelCounters(0x43).datagramsIn);  // no such channel: the spare, never read
  count(chipCounters().writeErrors);
  countChipRecovery();
  countChipReset();
  countChipReset();
  channelCounters(0x41).roundTrip.measured(2ms, kT0 + 2ms);

  healthFigures f = readCounters(kT0 + 2ms);
  EXPECT_EQ(f.channels[0].channel, 0x40);
  EXPECT_EQ(f.channels[2].channel, 0x42);
  EXPECT_EQ(f.channels[0].datagramsIn, 1u);
  EXPECT_EQ(f.channels[1].datagramsIn, 0u);
  EXPECT_EQ(f.channels[2].datagramsIn, 2u);
  EXPECT_EQ(f.channels[1].roundTrips, 1u);
  EXPECT_EQ(f.channels[1].roundTripP50, 1750us);
  EXPECT_EQ(f.channels[0].roundTripP50, std::nullopt);
  EXPECT_EQ(f.chip.writeErrors, 1u);
  EXPECT_EQ(f.chip.recoveries, 1u);
  EXPECT_EQ(f.chip.resets, 2u);

  resetCounters();
  f = readCounters(kT0 + 2ms);
  for (const channelFigures& c : f.channels) {
    SCOPED_TRACE(channelText(c.channel));
    EXPECT_EQ(c.datagramsIn, 0u);
    EXPECT_EQ(c.roundTrips, 0u);
    EXPECT_EQ(c.roundTripP50, std::nullopt);
  }
  EXPECT_EQ(f.chip.writeErrors + f.chip.recoveries + f.chip.resets, 0u);
}

// The channel server's thread writes and counts, the serial reader's answers and counts, and a
// third thread reads and renders all along, as the supervision does. Each answer carries its
// own write's time, as the serial link's ledger hands it over, so the totals are exact.
TEST(countersTest, ThreadsCountAtOnceWhileAnotherReads) {
  resetCounters();
  constexpr uint64_t kPackets = 2000;
  channelCounts& c = channelCounters(0x41);
  std::mutex mu;
  std::deque<clock::time_point> owed;  // the writes' times, as the ledger keeps them
  std::atomic<bool> done{false};
  std::thread server([&] {
    for (uint64_t i = 0; i < kPackets; ++i) {
      countOwn(c.datagramsIn);
      countOwn(c.packetsToChip);
      std::lock_guard lock(mu);
      owed.push_back(clock::now());
    }
  });
  std::thread reader([&] {
    for (uint64_t answered = 0; answered < kPackets;) {
      std::optional<clock::time_point> wrote;
      {
        std::lock_guard lock(mu);
        if (!owed.empty()) {
          wrote = owed.front();
          owed.pop_front();
        }
      }
      if (!wrote) {
        std::this_thread::yield();  // the write is not there yet
        continue;
      }
      const clock::time_point now = clock::now();
      c.roundTrip.measured(now - *wrote, now);
      ++answered;
      count(c.answersToHost);
    }
  });
  std::thread supervision([&] {
    while (!done.load()) {
      const healthFigures f = readCounters();
      EXPECT_LE(f.channels[1].answersToHost, kPackets);
      EXPECT_FALSE(prometheusText(f).empty());
      // A reading now and then, as the supervision tick takes them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  server.join();
  reader.join();
  done.store(true);
  supervision.join();
  const healthFigures f = readCounters();
  EXPECT_EQ(f.channels[1].datagramsIn, kPackets);
  EXPECT_EQ(f.channels[1].packetsToChip, kPackets);
  EXPECT_EQ(f.channels[1].answersToHost, kPackets);
  EXPECT_EQ(f.channels[1].roundTrips, kPackets);
  EXPECT_TRUE(f.channels[1].roundTripP99.has_value());
  resetCounters();
}

}  // namespace
}  // namespace duskvale
