// The line's turns on the rig, with the test's clock: who goes first when several writers wait,
// a request held back while the way back is taken, the bound on answers a channel is owed, and
// the ledger of owed answers that matches each answer to its own write.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/line_clock.h"
#include "device/owed_answers.h"
#include "device/serial_engine.h"
#include "health/counters.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// Device-framing packets of channel `ch`: speech (327 bytes, answered with 16 of channel data at
// the start rate), channel data (16 bytes, answered with 327 of speech), and the answers.
bytes speech(uint8_t ch) {
  bytes p(327, 0x00);
  p[0] = 0x61, p[1] = 0x01, p[2] = 0x43, p[3] = 0x02, p[4] = ch, p[5] = 0x00, p[6] = 0xA0;
  return p;
}
bytes channelData(uint8_t ch) {
  return {0x61, 0x00, 0x0C, 0x01, ch, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 8, 9};
}
bytes speechAnswer(uint8_t ch) { return channelData(ch); }

// A rig whose line keeps 921600-baud time by the test's clock, which starts at 100 s; the chip
// straight on the line (a pseudo-terminal's view: no output queue shown), or behind a USB
// serial adapter whose transmit buffer hides 256 bytes of the queue and whose answers come in
// 62-byte packets. The line's turns must not lean on what the port shows.
class lineTurnsTest : public ::testing::TestWithParam<bool> {
 protected:
  lineTurnsTest()
      : r(rigOptions()
              .paced([this] { return clock::time_point(nowNs_.load() * 1ns); })
              .usbAdapter(GetParam())) {
    resetCounters();
  }
  ~lineTurnsTest() override {
    for (std::thread& t : writers_) t.join();
    resetCounters();
  }

  clock::time_point now() const { return clock::time_point(nowNs_.load() * 1ns); }
  // The test's clock moves to `t` after the start.
  void at(clock::duration t) {
    nowNs_ = (kStart + t).time_since_epoch().count();
    r.serial().turns().clockMoved();
  }
  // Writes `p` for channel `ch` on a thread of its own, and returns once it waits for its turn
  // or has written.
  void writeOnAThread(const bytes& p, uint8_t ch) {
    const int before = r.serial().turns().waiting();
    const uint64_t written = r.serial().writes();
    writers_.emplace_back([this, p, ch] { r.serial().write(p, ch); });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (r.serial().turns().waiting() == before && r.serial().writes() == written &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  // What reaches the chip within a moment of real time.
  bytes toChipSoon() {
    std::this_thread::sleep_for(20ms);
    return r.toChip();
  }
  void joinWriters() {
    for (std::thread& t : writers_) t.join();
    writers_.clear();
  }

  static constexpr clock::time_point kStart = clock::time_point(100s);
  std::atomic<int64_t> nowNs_{kStart.time_since_epoch().count()};
  rig r;
  std::vector<std::thread> writers_;
};

// A speech packet of channel 0x42 is on the way in. Channel 0x40 then waits with a speech packet
// (327 bytes in, 16 back) and 0x41 with channel data (16 in, 327 back). Speech first would hold
// the channel data back by a whole packet's wire time; the channel data first holds the speech
// back by 16 bytes, and its long answer uses the idle way back meanwhile.
TEST_P(lineTurnsTest, AShortRequestWithALongAnswerGoesBeforeALongOneWithAShortAnswer) {
  r.serial().write(speech(0x42), 0x42);
  EXPECT_EQ(r.toChip(), speech(0x42));
  writeOnAThread(speech(0x40), 0x40);
  writeOnAThread(channelData(0x41), 0x41);
  EXPECT_EQ(r.serial().turns().waiting(), 2);
  EXPECT_EQ(toChipSoon(), bytes{});  // the line is still busy with 0x42's packet
  at(3600us);
  joinWriters();
  EXPECT_EQ(r.toChip(), concat({channelData(0x41), speech(0x40)}));
}

// Channel data owes a 327-byte answer, 3.55 ms on the way back. Another channel's channel data,
// 16 bytes in, waits until no more than the allowance of that answer is left by the time its
// own bytes are in.
TEST_P(lineTurnsTest, ARequestWaitsWhileTheAnswersOwedHoldTheWayBack) {
  r.serial().write(channelData(0x40), 0x40);
  r.toChip();
  writeOnAThread(channelData(0x41), 0x41);
  at(1000us);
  EXPECT_EQ(toChipSoon(), bytes{});
  EXPECT_EQ(r.serial().turns().waiting(), 1);
  // The answer owed leaves the way back at 0.17 + 3.55 ms; 0.17 ms of bytes in and 2.08 ms of
  // allowance before that is 1.47 ms.
  at(1470us);
  joinWriters();
  EXPECT_EQ(r.toChip(), channelData(0x41));
}

// A channel is owed at most two answers by the chip. Its third packet waits until one comes (or
// until one owed for too long is let go), while the other channels go on; each answer is paired
// with its own write, so a late one reads as late as it was.
TEST_P(lineTurnsTest, AChannelWaitsWhileTheChipOwesItTwoAnswers) {
  r.serial().write(speech(0x40), 0x40);
  at(3600us);
  r.serial().write(speech(0x40), 0x40);
  at(7200us);  // both have reached the chip; neither is answered
  r.toChip();
  writeOnAThread(speech(0x40), 0x40);
  EXPECT_EQ(toChipSoon(), bytes{});
  EXPECT_EQ(r.serial().turns().waiting(), 1);
  writeOnAThread(speech(0x41), 0x41);  // another channel is not held back
  EXPECT_EQ(toChipSoon(), speech(0x41));

  at(1000ms);
  r.fromChip(speechAnswer(0x40));  // the first answer, a second late
  joinWriters();
  EXPECT_EQ(r.toChip(), speech(0x40));
  const healthFigures f = readCounters(now());
  EXPECT_EQ(f.channels[0].roundTrips, 1u);
  EXPECT_EQ(f.channels[0].roundTripTotal, 1000ms);

  // Two owed again (the second, and the third once it is in), and no answer comes: the oldest's
  // place is let go a deadline after it reached the chip (at 7.1 ms).
  at(1005ms);
  writeOnAThread(speech(0x40), 0x40);
  EXPECT_EQ(toChipSoon(), bytes{});
  at(7100us + owedAnswers::kAnswerDeadline + 1ms);
  joinWriters();
  EXPECT_EQ(r.toChip(), speech(0x40));
}

// One host, one frame at a time: once a frame's answer is in, nothing of it is left on either
// way's account, so the host's next frame goes at once, however the answer's size and time
// differ from what the ledger foresaw (a 16-byte answer is owed for speech). Each case sends
// three frames; the first answer comes at `answerAt` after the first write, and each later
// write follows the answer before it by 0.2 ms, as a host on the same board would.
TEST_P(lineTurnsTest, OneFrameAtATimeNeverWaitsOnceItsAnswerIsIn) {
  struct testCase {
    const char* what;
    clock::duration answerAt;
    bytes answer;
  };
  const testCase cases[] = {
      {"channel data, as the chip answers: in at 3.55 ms, back 0.17 ms later", 3720us,
       speechAnswer(0x40)},
      {"the speech echoed, 327 bytes: back two wire times after the write", 7100us, speech(0x40)},
      {"echoed, but the far end took its time", 12500us, speech(0x40)},
      {"channel data, early: before the way back's account has it leaving the chip", 3560us,
       speechAnswer(0x40)},
  };
  clock::duration t = 0us;
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    t += 1s;  // every case starts on an idle line
    at(t);
    r.serial().write(speech(0x40), 0x40);
    ASSERT_EQ(r.toChip(), speech(0x40));
    for (int frame = 1; frame < 3; ++frame) {
      t += c.answerAt;
      at(t);
      r.fromChip(c.answer);
      t += 200us;
      at(t);
      writeOnAThread(speech(0x40), 0x40);
      EXPECT_EQ(toChipSoon(), speech(0x40)) << "frame " << frame;
      if (r.serial().turns().waiting() != 0) {
        ADD_FAILURE() << "frame " << frame << " waits for its turn";
        at(t + 24h);  // lets it go, so that the test ends
        joinWriters();
        return;
      }
      joinWriters();
    }
    t += c.answerAt;
    at(t);
    r.fromChip(c.answer);
    EXPECT_EQ(r.serial().turns().owed(), 0u);
  }
}

// Every packet owes the answer the chip gives it, sized for the way back.
TEST(answerToTest, EachPacketOwesTheAnswerOfItsKindAndSize) {
  using kind = expectedAnswer::kind;
  struct testCase {
    const char* what;
    bytes p;
    kind answer;
    uint8_t code;
    size_t bytesBack;
  };
  const testCase cases[] = {
      {"speech", speech(0x41), kind::channelData, 0, 16},
      {"channel data", channelData(0x42), kind::speech, 0, 327},
      {"channel select", {0x61, 0x00, 0x01, 0x00, 0x41}, kind::control, 0x41, 5},
      {"parity off", {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14}, kind::control, 0x3F, 8},
      {"reset", {0x61, 0x00, 0x01, 0x00, 0x33}, kind::control, 0x39, 5},
      {"packet mode", {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00},
       kind::control, 0x39, 5},
      {"gain", {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00}, kind::control, 0x4B, 6},
      {"no field", {0x61, 0x00, 0x00, 0x00}, kind::none, 0, 0},
      {"unknown type", {0x61, 0x00, 0x01, 0x07, 0x40}, kind::unknown, 0, kAnswerBound},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    const expectedAnswer a = answerTo(c.p, channelDataBytes(kDefaultRate));
    EXPECT_EQ(a.what, c.answer);
    if (c.answer == kind::control) {
      EXPECT_EQ(a.code, c.code);
    }
    EXPECT_EQ(a.bytes, c.bytesBack);
  }
  rateSlot r2450 = kDefaultRate, r7200 = kDefaultRate;
  r2450.back() = 49;
  r7200.back() = 144;
  EXPECT_EQ(channelDataBytes(r2450), 14u);  // as the simulated chip sends them
  EXPECT_EQ(channelDataBytes(r7200), 25u);
}

// The ledger on its own: which write each packet from the chip answers, written in the order
// given, each for writer 0-3 (the channels, then the daemon).
TEST(owedAnswersTest, EachAnswerIsMatchedToItsOwnWriteInTheChipsOrder) {
  using owner = std::optional<int>;
  struct write {
    int writer;
    bytes p;
  };
  const bytes productId = {0x61, 0x00, 0x01, 0x00, 0x30};
  const bytes productIdReply = {0x61, 0x00, 0x03, 0x00, 0x30, 'A', 0x00};
  const bytes gain = {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00};
  const bytes gainReply = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
  const bytes reset = {0x61, 0x00, 0x01, 0x00, 0x33};
  const bytes ready = {0x61, 0x00, 0x01, 0x00, 0x39};
  struct testCase {
    const char* what;
    std::vector<write> written;
    std::vector<bytes> arriving;
    std::vector<owner> owners;  // of each arriving packet, in turn
    size_t stillOwed;
  };
  const testCase cases[] = {
      {"two writers asking the same: the first asked is answered first",
       {{3, productId}, {1, productId}},
       {productIdReply, productIdReply},
       {3, 1},
       0},
      {"a data answer goes to its channel's oldest request, past another channel's",
       {{0, speech(0x40)}, {1, channelData(0x41)}},
       {speechAnswer(0x41), speechAnswer(0x40)},
       {1, 0},
       0},
      {"an answer of the kind not foreseen still answers its channel's request",
       {{2, channelData(0x42)}},
       {channelData(0x42)},
       {2},
       0},
      {"an older control request that got no answer is let go",
       {{1, productId}, {2, gain}, {0, speech(0x40)}},
       {gainReply},
       {2},
       1},
      {"the ready packet of a reset lets go of everything asked before it",
       {{0, speech(0x40)}, {1, channelData(0x41)}, {3, reset}, {2, speech(0x42)}},
       {ready},
       {3},
       1},
      {"a ready packet nobody asked for (the chip restarted) lets go of everything",
       {{0, speech(0x40)}, {1, productId}},
       {ready},
       {std::nullopt},
       0},
      {"an answer nobody asked for belongs to nobody",
       {{0, speech(0x40)}},
       {speechAnswer(0x41), productIdReply},
       {std::nullopt, std::nullopt},
       1},
  };
  const auto t0 = clock::time_point(100s);
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    owedAnswers ledger;
    for (const write& w : c.written) {
      ledger.add(w.writer, answerTo(w.p, channelDataBytes(kDefaultRate)), t0, t0);
    }
    std::vector<owner> owners;
    for (const bytes& p : c.arriving) {
      const std::optional<answerOwner> o = ledger.answered(p);
      owners.push_back(o ? owner(o->writer) : std::nullopt);
    }
    EXPECT_EQ(owners, c.owners);
    EXPECT_EQ(ledger.entries().size(), c.stillOwed);
  }
}

// A write that did not go out owes nothing, and an answer that never comes frees its place at
// the deadline, so the next answer of its kind goes to whoever asked next.
TEST(owedAnswersTest, AWithdrawnOrExpiredRequestTakesNoAnswer) {
  const bytes gain = {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00};
  const bytes gainReply = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
  const auto t0 = clock::time_point(100s);
  const expectedAnswer a = answerTo(gain, 0);
  owedAnswers ledger;
  const uint64_t failed = ledger.add(0, a, t0, t0);
  ledger.add(1, a, t0, t0);
  ledger.withdraw(failed);
  std::optional<answerOwner> o = ledger.answered(gainReply);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->writer, 1);

  ledger.add(0, a, t0, t0);
  EXPECT_FALSE(ledger.expire(t0 + owedAnswers::kAnswerDeadline));
  EXPECT_TRUE(ledger.expire(t0 + owedAnswers::kAnswerDeadline + 1ms));
  ledger.add(2, a, t0 + 2s, t0 + 2s);
  o = ledger.answered(gainReply);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->writer, 2);
}

INSTANTIATE_TEST_SUITE_P(line, lineTurnsTest, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "behindUsbAdapter" : "direct"; });

}  // namespace
}  // namespace duskvale::testing
