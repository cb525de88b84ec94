// The adapter model on the test's own times: a packet leaves at 62 bytes or when the latency
// timer runs out, and never between the USB bus's frames.
#include "tools/chipsim/adapter.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale::chipsim {
namespace {

using namespace std::chrono_literals;
using clockType = adapterModel::clockType;

constexpr clockType::time_point kStart{1000s};

struct arrival {
  size_t bytes;
  std::chrono::microseconds at;  // when the last of them is in; the others 10.85 us apart
};
struct departure {
  std::chrono::microseconds at;
  size_t bytes;
  bool operator==(const departure&) const = default;
};

std::ostream& operator<<(std::ostream& os, const departure& d) {
  return os << d.bytes << " bytes at " << d.at.count() << " us";
}

// The packets that leave by `until`, looked for every 10 us as a sender would poll.
std::vector<departure> run(adapterModel& m, const std::vector<arrival>& in,
                           std::chrono::microseconds until) {
  constexpr auto kByteTime = 10850ns;  // a byte of a 921600-baud 8N1 line
  uint8_t next = 0;
  for (const arrival& a : in) {
    for (size_t i = 0; i < a.bytes; ++i) {
      m.received(next++, kStart + a.at - (a.bytes - 1 - i) * kByteTime);
    }
  }
  std::vector<departure> out;
  uint8_t expected = 0;
  for (auto t = 0us; t <= until; t += 10us) {
    std::vector<uint8_t> bytes;
    const auto before = m.nextPacketAt();
    const size_t packets = m.deliver(kStart + t, bytes);
    if (packets == 0) continue;
    // Every packet leaves exactly on a frame boundary, and the bytes stay in order.
    EXPECT_EQ(*before, kStart + std::chrono::duration_cast<std::chrono::milliseconds>(t));
    for (uint8_t b : bytes) EXPECT_EQ(b, expected++);
    size_t left = bytes.size();
    for (size_t p = 0; p < packets; ++p) {
      const size_t n = p + 1 < packets ? adapterModel::kPacketBytes : left;
      out.push_back({std::chrono::duration_cast<std::chrono::microseconds>(*before - kStart), n});
      left -= n;
    }
  }
  return out;
}

TEST(adapterModelTest, APacketLeavesAtSixtyTwoBytesOrAtTheTimerAndOnlyOnAFrame) {
  struct scenario {
    const char* name;
    int timerMs;
    std::vector<arrival> in;
    std::vector<departure> out;
  };
  const scenario cases[] = {
      {"a 16-byte answer waits out the 16 ms timer", 16, {{16, 200us}}, {{16000us, 16}}},
      {"at low latency it leaves at the next frame", 1, {{16, 200us}}, {{1000us, 16}}},
      {"a byte just after a frame waits for the next", 1, {{1, 1001us}}, {{2000us, 1}}},
      {"a byte on a frame boundary leaves then", 1, {{1, 3000us}}, {{3000us, 1}}},
      {"62 bytes go at the frame after the last, not at the timer", 16, {{62, 3400us}},
       {{4000us, 62}}},
      {"the 63rd byte waits for the timer, run from that packet", 16, {{63, 3400us}},
       {{4000us, 62}, {20000us, 1}}},
      {"a long answer leaves a packet at each frame as they fill", 16, {{130, 1500us}},
       {{1000us, 62}, {2000us, 62}, {18000us, 6}}},
      {"two packets' worth within a frame leave together at its end", 16,
       {{62, 1300us}, {62, 1980us}, {3, 2010us}}, {{2000us, 62}, {2000us, 62}, {18000us, 3}}},
      {"the timer runs on while nothing is held", 16, {{5, 40500us}}, {{48000us, 5}}},
      // Its last 17 bytes are in before the fifth packet leaves, but it takes only 62: the
      // rest waits for the timer again.
      {"a 327-byte speech answer at low latency", 1, {{327, 3700us}},
       {{1000us, 62}, {2000us, 62}, {3000us, 62}, {3000us, 62}, {4000us, 62}, {5000us, 17}}},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    adapterModel m(std::chrono::milliseconds(c.timerMs), kStart);
    EXPECT_EQ(run(m, c.in, 60000us), c.out);
    EXPECT_FALSE(m.nextPacketAt());
  }
}

// The daemon's request honoured midway: what is held leaves at the next frame, not at the old
// timer's end.
TEST(adapterModelTest, LowerTimerTakesEffectForWhatIsHeld) {
  adapterModel m(16ms, kStart);
  m.received(0x61, kStart + 2500us);
  EXPECT_EQ(m.nextPacketAt(), kStart + 16ms);
  m.setTimer(adapterModel::kLowLatencyTimer);
  EXPECT_EQ(m.nextPacketAt(), kStart + 3ms);
  std::vector<uint8_t> out;
  EXPECT_EQ(m.deliver(kStart + 2999us, out), 0u);
  EXPECT_EQ(m.deliver(kStart + 3ms, out), 1u);
  EXPECT_EQ(out, std::vector<uint8_t>{0x61});
  m.received(1, kStart + 3500us);
  m.clear();
  EXPECT_FALSE(m.nextPacketAt());
}

}  // namespace
}  // namespace duskvale::chipsim
