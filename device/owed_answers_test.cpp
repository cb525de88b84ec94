// The ledger of answers the chip owes: what each packet brings back, and which write each
// packet from the chip answers.
#include "device/owed_answers.h"

#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/chip_packets.h"
#include "settings/info.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The answer to speech of channel `ch` (see tests/support/chip_packets.h).
bytes speechAnswer(uint8_t ch) { return channelData(ch); }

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

}  // namespace
}  // namespace duskvale::testing
