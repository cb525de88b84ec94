// The chip simulator: its answers and codec as logic, and the real program on its terminal.
#include "tools/chipsim/chipsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace duskvale::chipsim {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

bytes answerTo(chip& c, const bytes& p) {
  bytes out;
  c.answer(p, out);
  return out;
}

bytes withText(bytes head, const std::string& text) {
  bytes p = head;
  p.resize(head.size() + text.size() + 1);  // the text, then one zero byte
  std::copy(text.begin(), text.end(), p.begin() + static_cast<long>(head.size()));
  p[2] = static_cast<uint8_t>(p.size() - 4);
  return p;
}

const bytes kReady = {0x61, 0x00, 0x01, 0x00, 0x39};
const bytes kPacketMode = {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
const bytes kReset = {0x61, 0x00, 0x01, 0x00, 0x33};
const bytes kProductIdRequest = {0x61, 0x00, 0x01, 0x00, 0x30};

using rateParams = std::array<uint8_t, kRateParamsSize>;
const rateParams kRate3600x2400 = {0x01, 0x30, 0x07, 0x63, 0x40, 0, 0, 0, 0, 0, 0x00, 0x48};

// The daemon's channel initialisation packet for `ch` with `rate`.
bytes initPacket(uint8_t ch, const rateParams& rate) {
  bytes p = {0x61, 0x00, 0x21, 0x00, ch, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00, 0x0A};
  p.insert(p.end(), rate.begin(), rate.end());
  p.insert(p.end(), {0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03});
  return p;
}

// The chip's answer to initPacket(ch, ...) with `status` for the rate field.
bytes initReply(uint8_t ch, uint8_t status) {
  return {0x61, 0x00, 0x11, 0x00, ch,   0x05, 0x00, 0x06, 0x00, 0x32, 0x00,
          0x0A, status, 0x16, 0x00, 0x16, 0x00, 0x4B, 0x00, 0x0B, 0x00};
}

TEST(chipsimChip, AnswersEveryControlFieldInOneReplyInOrder) {
  chip c(false);
  const std::string version = kVersionText;
  struct testCase {
    const char* name;
    bytes request;
    bytes reply;
  } cases[] = {
      {"set channel", {0x61, 0x00, 0x01, 0x00, 0x41}, {0x61, 0x00, 0x01, 0x00, 0x41}},
      {"parity off",
       {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14},
       {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x00}},
      {"channel initialisation led by its channel", initPacket(0x42, kRate3600x2400),
       initReply(0x42, 0x00)},
      {"rate index", {0x61, 0x00, 0x02, 0x00, 0x09, 0x21}, {0x61, 0x00, 0x02, 0x00, 0x09, 0x00}},
      {"rate index the chip has no frame size for",
       {0x61, 0x00, 0x02, 0x00, 0x09, 0x05},
       {0x61, 0x00, 0x02, 0x00, 0x09, 0x01}},
      {"rate parameters cut short by the packet's end",
       {0x61, 0x00, 0x04, 0x00, 0x0A, 0x01, 0x30, 0x07},
       {0x61, 0x00, 0x02, 0x00, 0x0A, 0x01}},
      {"product ID", kProductIdRequest, withText({0x61, 0x00, 0x00, 0x00, 0x30}, "AMBE3003F")},
      {"version", {0x61, 0x00, 0x01, 0x00, 0x31}, withText({0x61, 0x00, 0x00, 0x00, 0x31}, version)},
      {"unknown code stops the walk",
       {0x61, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x77, 0x3F},
       {0x61, 0x00, 0x04, 0x00, 0x05, 0x00, 0x77, 0x00}},
      {"no fields, no answer", {0x61, 0x00, 0x00, 0x00}, {}},
      // A reset loses the answers to the fields before it and never reads those after it.
      {"packet mode: reset with configuration", kPacketMode, kReady},
      {"reset", kReset, kReady},
      {"fields around a reset",
       {0x61, 0x00, 0x0B, 0x00, 0x3F, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00, 0x4B, 0x00},
       kReady},
  };
  for (const testCase& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(answerTo(c, t.request), t.reply);
  }
}

bytes speechPacket(uint8_t ch, const std::array<int16_t, kFrameSamples>& samples) {
  bytes p = {0x61, 0x01, 0x43, 0x02, ch, 0x00, 0xA0};
  p.resize(kDeviceSpeechPacketSize);
  for (size_t n = 0; n < kFrameSamples; ++n) {
    p[7 + 2 * n] = static_cast<uint8_t>(static_cast<uint16_t>(samples[n]) >> 8);
    p[8 + 2 * n] = static_cast<uint8_t>(samples[n]);
  }
  return p;
}

bytes channelPacket(uint8_t ch, uint8_t bits, const bytes& frame) {
  bytes p = {0x61, 0x00, static_cast<uint8_t>(3 + frame.size()), 0x01, ch, 0x01, bits};
  p.insert(p.end(), frame.begin(), frame.end());
  return p;
}

// A square wave of RMS level 1280 (level byte 10) flipping every 20 samples: 7 sign changes.
std::array<int16_t, kFrameSamples> squareWave() {
  std::array<int16_t, kFrameSamples> s;
  for (size_t n = 0; n < kFrameSamples; ++n) s[n] = (n / 20) % 2 == 0 ? 1280 : -1280;
  return s;
}

TEST(chipsimChip, AnswersTheVersionItWasGiven) {
  chip c(false);
  c.setVersion("board B");
  bytes out;
  c.answer(bytes{0x61, 0x00, 0x01, 0x00, 0x31}, out);
  EXPECT_EQ(out, withText({0x61, 0x00, 0x00, 0x00, 0x31}, "board B"));
}

TEST(chipsimChip, EncodesSpeechIntoAChannelPacketOnTheSameChannel) {
  chip c(false);
  bytes got;
  EXPECT_TRUE(c.answer(speechPacket(0x41, squareWave()), got));
  const bytes want = {0x61, 0x00, 0x0C, 0x01, 0x41, 0x01, 0x48, 10, 10, 10, 10, 10, 10, 10, 10, 7};
  EXPECT_EQ(got, want);
  EXPECT_EQ(answerTo(c, speechPacket(0x40, {})),
            (bytes{0x61, 0x00, 0x0C, 0x01, 0x40, 0x01, 0x48, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// The single-channel chip: host framing, one channel, its own product ID; a code 0x41 is one it
// does not know, behind which it reads nothing more.
TEST(chipsimChip, SingleChannelChipAnswersAsOneChannelOfTheThree) {
  chip one(false, {}, true);
  chip three(false);
  bytes speech = speechPacket(0x40, squareWave());
  bytes coded = answerTo(three, speech);
  speech.erase(speech.begin() + 4);
  speech[2] = static_cast<uint8_t>(speech.size() - 4);
  coded.erase(coded.begin() + 4);
  coded[2] = static_cast<uint8_t>(coded.size() - 4);
  EXPECT_EQ(answerTo(one, speech), coded);
  EXPECT_EQ(answerTo(one, {0x61, 0x00, 0x02, 0x00, 0x40, 0x30}),
            withText({0x61, 0x00, 0x00, 0x00, 0x40, 0x30}, "AMBE3000F"));
  EXPECT_EQ(answerTo(one, {0x61, 0x00, 0x03, 0x00, 0x41, 0x3F, 0x00}),
            (bytes{0x61, 0x00, 0x02, 0x00, 0x41, 0x00}));
  options o;
  std::string err;
  char name[] = "duskvale-chipsim", flag[] = "--single-channel";
  char* argv[] = {name, flag};
  ASSERT_TRUE(parseArgs(2, argv, o, err)) << err;
  EXPECT_TRUE(o.single);
}

TEST(chipsimChip, DecodesAChannelPacketIntoSpeechOnTheSameChannel) {
  chip c(false);
  const bytes bits = {0x61, 0x00, 0x0C, 0x01, 0x42, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 255, 7};
  bytes got = answerTo(c, bits);
  ASSERT_EQ(got.size(), kDeviceSpeechPacketSize);
  EXPECT_EQ(bytes(got.begin(), got.begin() + 7), (bytes{0x61, 0x01, 0x43, 0x02, 0x42, 0x00, 0xA0}));
  auto sample = [&](size_t n) { return static_cast<int16_t>(got[7 + 2 * n] << 8 | got[8 + 2 * n]); };
  EXPECT_EQ(sample(0), 128);       // segment 0, level 1
  EXPECT_EQ(sample(21), 256);      // segment 1, still the first half period
  EXPECT_EQ(sample(22), -256);     // 160 / 7 = 22 samples per half period
  EXPECT_EQ(sample(45), 3 * 128);  // segment 2, third half period
  EXPECT_EQ(sample(159), -32640);  // segment 7, level 255, eighth half period
  // Speech made by decoding encodes to the same levels again.
  bytes again = answerTo(c, got);
  EXPECT_EQ(bytes(again.begin() + 7, again.begin() + 15), bytes(bits.begin() + 7, bits.begin() + 15));
}

// Rate parameters that clients send, by the frame size they ask for.
struct rateCase {
  const char* name;
  rateParams params;
  uint8_t bits;
  size_t frameBytes;
  size_t segments;
};
const rateCase kClientRates[] = {
    {"2450", {0x04, 0x31, 0x07, 0x54, 0, 0, 0, 0, 0, 0, 0x70, 0x31}, 49, 7, 5},
    {"3600/2400", kRate3600x2400, 72, 9, 8},
    {"3600/2450", {0x04, 0x31, 0x07, 0x54, 0x24, 0, 0, 0, 0, 0, 0x6F, 0x48}, 72, 9, 8},
    {"4400", {0x04, 0x58, 0x09, 0x86, 0, 0, 0, 0, 0, 0, 0x44, 0x58}, 88, 11, 10},
    {"7200/4400", {0x00, 0x58, 0x08, 0x87, 0x30, 0, 0, 0, 0, 0, 0x44, 0x90}, 144, 18, 16},
    {"7200/4400 other FEC", {0x02, 0x58, 0x07, 0x65, 0x00, 0x09, 0x1E, 0x0C, 0x41, 0x27, 0x73, 0x90},
     144, 18, 16},
};

// Each channel encodes at the rate its initialisation set; decoding takes every size, whatever
// the channel's rate, and a decoded frame encodes to the same frame again.
TEST(chipsimChip, CodesTheFrameSizeOfEachChannelsRate) {
  for (const rateCase& r : kClientRates) {
    SCOPED_TRACE(r.name);
    chip c(false);
    EXPECT_EQ(answerTo(c, initPacket(0x41, r.params)), initReply(0x41, 0x00));
    EXPECT_EQ(c.frameBits(0x41), r.bits);
    EXPECT_EQ(c.frameBits(0x40), 72u);  // the other channels keep theirs

    bytes frame(r.frameBytes, 0);
    std::fill_n(frame.begin(), r.segments, 10);
    frame[r.segments] = 7;
    EXPECT_EQ(answerTo(c, speechPacket(0x41, squareWave())), channelPacket(0x41, r.bits, frame));

    for (size_t i = 0; i < r.segments; ++i) frame[i] = static_cast<uint8_t>(1 + 15 * i);
    const bytes speech = answerTo(c, channelPacket(0x40, r.bits, frame));
    ASSERT_EQ(speech.size(), kDeviceSpeechPacketSize);
    EXPECT_EQ(speech[4], 0x40);
    EXPECT_EQ(answerTo(c, speech).size(), 16u);  // channel 0x40 encodes at 72 bits
    bytes onTheSameRate = speech;
    onTheSameRate[4] = 0x41;
    EXPECT_EQ(answerTo(c, onTheSameRate), channelPacket(0x41, r.bits, frame));
  }
}

TEST(chipsimChip, RefusesARateWithoutAFrameSizeAndKeepsTheOldOne) {
  chip c(false);
  rateParams r2400 = kRate3600x2400;
  r2400[11] = 0x30;  // 48 bits: no size the chip codes
  ASSERT_EQ(answerTo(c, initPacket(0x42, kClientRates[0].params)), initReply(0x42, 0x00));
  EXPECT_EQ(answerTo(c, initPacket(0x42, r2400)), initReply(0x42, 0x01));
  EXPECT_EQ(c.frameBits(0x42), 49u);
}

// A channel field selects the channel for the fields after it, in later packets too, as the
// daemon's channel preamble expects of a host's packet that follows it.
TEST(chipsimChip, RateFieldsApplyToTheSelectedChannel) {
  chip c(false);
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x01, 0x00, 0x42}), (bytes{0x61, 0x00, 0x01, 0x00, 0x42}));
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x02, 0x00, 0x09, 0x22}), (bytes{0x61, 0x00, 0x02, 0x00, 0x09, 0x00}));
  EXPECT_EQ(c.frameBits(0x42), 49u);
  EXPECT_EQ(c.frameBits(0x40), 72u);
  // 0x40 gets rate 34, then 0x41 rate 33.
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x06, 0x00, 0x40, 0x09, 0x22, 0x41, 0x09, 0x21}),
            (bytes{0x61, 0x00, 0x06, 0x00, 0x40, 0x09, 0x00, 0x41, 0x09, 0x00}));
  EXPECT_EQ(c.frameBits(0x40), 49u);
  EXPECT_EQ(c.frameBits(0x41), 72u);
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x02, 0x00, 0x09, 0x22}), (bytes{0x61, 0x00, 0x02, 0x00, 0x09, 0x00}));
  EXPECT_EQ(c.frameBits(0x41), 49u);  // 0x41 is still selected
}

// After a reset (0x33) the chip answers control packets but no data packet until the
// packet-mode command (0x34) comes; both resets put every channel back to 72-bit frames.
TEST(chipsimChip, ResetLeavesPacketModeUntilThePacketModeCommand) {
  chip c(false);
  const bytes speech = speechPacket(0x41, squareWave());
  const bytes frame = channelPacket(0x41, 72, bytes(9, 3));
  ASSERT_EQ(answerTo(c, initPacket(0x41, kClientRates[0].params)), initReply(0x41, 0x00));
  EXPECT_EQ(answerTo(c, kReset), kReady);
  EXPECT_FALSE(c.packetMode());
  EXPECT_EQ(c.frameBits(0x41), 72u);
  EXPECT_TRUE(answerTo(c, speech).empty());
  EXPECT_TRUE(answerTo(c, frame).empty());
  EXPECT_EQ(c.dropped(), 2u);
  EXPECT_EQ(answerTo(c, kProductIdRequest).size(), 15u);

  EXPECT_EQ(answerTo(c, kPacketMode), kReady);
  EXPECT_TRUE(c.packetMode());
  EXPECT_EQ(answerTo(c, speech).size(), 16u);
  EXPECT_EQ(answerTo(c, frame).size(), kDeviceSpeechPacketSize);

  ASSERT_EQ(answerTo(c, initPacket(0x40, kClientRates[4].params)), initReply(0x40, 0x00));
  EXPECT_EQ(answerTo(c, kPacketMode), kReady);
  EXPECT_EQ(c.frameBits(0x40), 72u);
  EXPECT_TRUE(c.packetMode());
}

TEST(chipsimChip, EchoReturnsDataUnchangedAndStillAnswersControl) {
  chip c(true);
  const bytes speech = speechPacket(0x41, squareWave());
  const bytes odd = {0x61, 0x00, 0x03, 0x01, 0x40, 0xAA, 0xBB};
  EXPECT_EQ(answerTo(c, speech), speech);
  EXPECT_EQ(answerTo(c, odd), odd);
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x01, 0x00, 0x40}), (bytes{0x61, 0x00, 0x01, 0x00, 0x40}));
  EXPECT_EQ(answerTo(c, kReset), kReady);
  EXPECT_TRUE(answerTo(c, speech).empty());  // no echo outside packet mode either
}

TEST(chipsimChip, DropsDataPacketsInOtherLayouts) {
  chip c(false);
  bytes shortSpeech = speechPacket(0x41, squareWave());
  shortSpeech.pop_back();
  shortSpeech[2] = 0x42;
  bytes wrongChannel = speechPacket(0x43, squareWave());
  const bytes oddBits = {0x61, 0x00, 0x0B, 0x01, 0x42, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 8};
  const bytes otherBitCount = channelPacket(0x42, 0x30, bytes(6, 1));
  const bytes sizeOfAnother = channelPacket(0x42, 0x31, bytes(9, 1));
  const bytes otherType = {0x61, 0x00, 0x01, 0x05, 0x40};
  for (const bytes& p : {shortSpeech, wrongChannel, oddBits, otherBitCount, sizeOfAnother, otherType}) {
    EXPECT_TRUE(answerTo(c, p).empty());
  }
  EXPECT_EQ(c.dropped(), 6u);
}

// ---------------------------------------------------------------------------------------------
// Failing like a chip

// Feeds `c` `n` product-ID requests; how many were answered.
int askProductId(chip& c, int n) {
  int answered = 0;
  for (int i = 0; i < n; ++i) answered += !answerTo(c, kProductIdRequest).empty();
  return answered;
}

TEST(chipsimFaults, DeafAfterNPacketsUntilAReset) {
  chip c(false, faultPlan{.deafAfter = 2});
  EXPECT_EQ(askProductId(c, 2), 2);
  EXPECT_TRUE(c.deaf());
  EXPECT_EQ(askProductId(c, 3), 0);
  EXPECT_TRUE(answerTo(c, speechPacket(0x40, squareWave())).empty());
  EXPECT_TRUE(answerTo(c, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00}).empty());
  EXPECT_EQ(answerTo(c, kPacketMode), kReady);
  EXPECT_FALSE(c.deaf());
  EXPECT_EQ(askProductId(c, 5), 5);  // deaf once only
  EXPECT_EQ(answerTo(c, speechPacket(0x40, squareWave())).size(), 16u);
}

TEST(chipsimFaults, DeafUntilThePortIsClosedOrForGood) {
  chip reopen(false, faultPlan{.deafAfter = 1, .deafUntil = deafEnd::reopen});
  EXPECT_EQ(askProductId(reopen, 1), 1);
  EXPECT_TRUE(reopen.deafUntilClosed());
  EXPECT_TRUE(answerTo(reopen, kPacketMode).empty());
  reopen.portClosed();
  EXPECT_FALSE(reopen.deaf());
  EXPECT_EQ(askProductId(reopen, 2), 2);

  chip never(false, faultPlan{.deafAfter = 0, .deafUntil = deafEnd::never});
  EXPECT_TRUE(never.deaf());
  EXPECT_FALSE(never.deafUntilClosed());
  EXPECT_TRUE(answerTo(never, kPacketMode).empty());
  EXPECT_TRUE(answerTo(never, kReset).empty());
  never.portClosed();
  EXPECT_EQ(askProductId(never, 2), 0);
}

TEST(chipsimFaults, ResetsItselfUnaskedAfterNPackets) {
  chip c(false, faultPlan{.unaskedReadyAfter = 2});
  EXPECT_EQ(askProductId(c, 1), 1);
  bytes want = withText({0x61, 0x00, 0x00, 0x00, 0x30}, "AMBE3003F");
  want.insert(want.end(), kReady.begin(), kReady.end());
  EXPECT_EQ(answerTo(c, kProductIdRequest), want);
  EXPECT_FALSE(c.packetMode());
  EXPECT_TRUE(answerTo(c, speechPacket(0x40, squareWave())).empty());
  EXPECT_EQ(answerTo(c, kPacketMode), kReady);
  EXPECT_EQ(answerTo(c, speechPacket(0x40, squareWave())).size(), 16u);
  EXPECT_EQ(askProductId(c, 3), 3);  // once only

  bytes unasked;
  c.resetUnasked(unasked);
  EXPECT_EQ(unasked, kReady);
  EXPECT_FALSE(c.packetMode());
}

TEST(chipsimFaults, NoProductIdLeavesOnlyThatFieldUnanswered) {
  chip c(false, faultPlan{.noProductId = true});
  EXPECT_EQ(askProductId(c, 3), 0);
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x03, 0x00, 0x30, 0x3F, 0x00}),
            (bytes{0x61, 0x00, 0x02, 0x00, 0x3F, 0x00}));
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x01, 0x00, 0x31}),
            withText({0x61, 0x00, 0x00, 0x00, 0x31}, kVersionText));
  EXPECT_EQ(answerTo(c, initPacket(0x41, kRate3600x2400)), initReply(0x41, 0x00));
  EXPECT_EQ(answerTo(c, speechPacket(0x41, squareWave())).size(), 16u);
}

TEST(chipsimArgs, ReadsEveryOptionAndRejectsBadOnes) {
  auto parse = [](std::vector<std::string> args, options& o, std::string& err) {
    args.insert(args.begin(), "duskvale-chipsim");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return parseArgs(static_cast<int>(argv.size()), argv.data(), o, err);
  };
  options o;
  std::string err;
  ASSERT_TRUE(parse({"--echo", "--baud", "921600", "--codec-delay-us", "250", "--link", "/tmp/x",
                     "--deaf-after", "7", "--deaf-until", "reopen", "--unasked-ready-after", "3",
                     "--deaf-first-ms", "500", "--control", "/tmp/c", "--fault-every", "30-60",
                     "--no-product-id", "--version", "V120 board B"},
                    o, err))
      << err;
  EXPECT_EQ(o.version, "V120 board B");
  EXPECT_EQ(o.control, "/tmp/c");
  EXPECT_EQ(o.faultEveryMinS, 30);
  EXPECT_EQ(o.faultEveryMaxS, 60);
  EXPECT_TRUE(o.echo);
  EXPECT_EQ(o.baud, 921600);
  EXPECT_EQ(o.codecDelayUs, 250);
  EXPECT_EQ(o.link, "/tmp/x");
  EXPECT_EQ(o.faults.deafAfter, 7);
  EXPECT_EQ(o.faults.deafUntil, deafEnd::reopen);
  EXPECT_EQ(o.faults.unaskedReadyAfter, 3);
  EXPECT_EQ(o.faults.deafFirstMs, 500);
  EXPECT_TRUE(o.faults.noProductId);

  options defaults;
  ASSERT_TRUE(parse({"--deaf-after", "0"}, defaults, err)) << err;
  EXPECT_EQ(defaults.version, kVersionText);
  EXPECT_EQ(defaults.faults.deafAfter, 0);
  EXPECT_EQ(defaults.faults.deafUntil, deafEnd::reset);
  EXPECT_EQ(defaults.faults.unaskedReadyAfter, -1);
  EXPECT_FALSE(defaults.faults.noProductId);
  ASSERT_TRUE(parse({"--deaf-until", "never"}, defaults, err)) << err;
  EXPECT_EQ(defaults.faults.deafUntil, deafEnd::never);
  EXPECT_EQ(defaults.faultEveryMinS, 0);
  ASSERT_TRUE(parse({"--fault-every", "5"}, defaults, err)) << err;
  EXPECT_EQ(defaults.faultEveryMinS, 5);
  EXPECT_EQ(defaults.faultEveryMaxS, 5);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--baud"}, {"--baud", "0"}, {"--baud", "fast"}, {"--codec-delay-us", "-1"},
           {"--link", ""}, {"--loud"}, {"--deaf-after", "-1"}, {"--deaf-until", "later"},
           {"--unasked-ready-after", "0"}, {"--deaf-first-ms", "x"}, {"--deaf-first-ms"},
           {"--control", ""}, {"--fault-every", "60-30"}, {"--fault-every", "0-5"},
           {"--fault-every", "5-"}, {"--version", ""}, {"--version", "tab\there"},
           {"--version", std::string(kMaxVersionText + 1, 'V')}}) {
    options fresh;
    EXPECT_FALSE(parse(bad, fresh, err)) << bad[0];
    EXPECT_FALSE(err.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// The real program

bytes readReply(int fd, size_t n, std::chrono::milliseconds timeout) {
  bytes got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    uint8_t buf[512];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0) break;
    got.insert(got.end(), buf, buf + r);
  }
  return got;
}

TEST(chipsimProgram, AnswersOnItsTerminalAndKeepsALinkToIt) {
  testing::tempDir dir;
  const std::string link = dir.path() + "/ttyChip";
  testing::process sim(testing::builtExecutable("duskvale-chipsim"),
                       {"--link", link, "--baud", "921600"});
  std::optional<std::string> path = sim.readLine();
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), *path);

  int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  const uint8_t request[] = {0x61, 0x00, 0x01, 0x00, 0x30};
  ASSERT_EQ(write(fd, request, sizeof request), static_cast<ssize_t>(sizeof request));
  const bytes want = withText({0x61, 0x00, 0x00, 0x00, 0x30}, "AMBE3003F");
  EXPECT_EQ(readReply(fd, want.size(), 5s), want);
  close(fd);

  ASSERT_EQ(kill(sim.pid(), SIGTERM), 0);
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// The real program on its terminal, with the test in the daemon's place on the slave side.
class chipsimTerminal : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& args) {
    sim_ = std::make_unique<testing::process>(testing::builtExecutable("duskvale-chipsim"), args);
    std::optional<std::string> path = sim_->readLine();
    ASSERT_TRUE(path);
    startedAt_ = std::chrono::steady_clock::now();
    path_ = *path;
    openPort();
  }

  void openPort() {
    fd_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    cfmakeraw(&t);
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
  }

  void closePort() {
    close(fd_);
    fd_ = -1;
  }

  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  void send(const bytes& b) {
    for (size_t done = 0; done < b.size();) {
      ssize_t w = write(fd_, b.data() + done, b.size() - done);
      ASSERT_GT(w, 0) << std::strerror(errno);
      done += static_cast<size_t>(w);
    }
  }

  bytes receive(size_t n, std::chrono::milliseconds timeout = 5s) { return readReply(fd_, n, timeout); }

  std::unique_ptr<testing::process> sim_;
  std::string path_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point startedAt_;
};

const bytes kProductIdReply = withText({0x61, 0x00, 0x00, 0x00, 0x30}, "AMBE3003F");

std::chrono::nanoseconds wireTimeAt921600(size_t n) {
  return std::chrono::nanoseconds(static_cast<int64_t>(n) * 10 * 1000000000 / 921600);
}

// Paced, the simulator takes the daemon's bytes no faster than the line carries them: a write
// far larger than what the terminal holds blocks until the line has taken most of it, and the
// answer to its last packet cannot come before the whole write's wire time has passed.
TEST_F(chipsimTerminal, PacedLineTakesTheDaemonsBytesAtTheLineRate) {
  start({"--baud", "921600"});
  send(kProductIdRequest);  // the simulator is up and idle
  ASSERT_EQ(receive(kProductIdReply.size()), kProductIdReply);

  const bytes setChannel = {0x61, 0x00, 0x01, 0x00, 0x41};  // answered with itself
  bytes all;
  for (int i = 0; i < 13000; ++i) all.insert(all.end(), setChannel.begin(), setChannel.end());
  bytes answers;
  std::chrono::steady_clock::time_point lastAnswerAt;
  std::thread reader([&] {
    answers = readReply(fd_, all.size(), 30s);
    lastAnswerAt = std::chrono::steady_clock::now();
  });
  const auto writeStart = std::chrono::steady_clock::now();
  send(all);
  const auto writeEnd = std::chrono::steady_clock::now();
  reader.join();

  EXPECT_TRUE(answers == all) << answers.size() << " bytes of answers for " << all.size();
  // A terminal holds 16 to 20 KB: the write cannot end before the line has taken the rest.
  EXPECT_GE(writeEnd - writeStart, wireTimeAt921600(all.size() - 32 * 1024));
  EXPECT_GE(lastAnswerAt - writeStart, wireTimeAt921600(all.size()));
}

TEST_F(chipsimTerminal, DeafUntilThePortIsClosedAndOpenedAgain) {
  for (const std::vector<std::string>& pacing :
       std::vector<std::vector<std::string>>{{}, {"--baud", "921600"}}) {
    SCOPED_TRACE(pacing.empty() ? "unpaced" : "paced");
    std::vector<std::string> args = {"--deaf-after", "1", "--deaf-until", "reopen"};
    args.insert(args.end(), pacing.begin(), pacing.end());
    start(args);
    send(kProductIdRequest);
    EXPECT_EQ(receive(kProductIdReply.size()), kProductIdReply);
    send(kProductIdRequest);
    send(kPacketMode);  // a reset does not help
    EXPECT_TRUE(receive(1, 300ms).empty());

    closePort();
    EXPECT_EQ(sim_->readLine(), "port closed");
    openPort();
    send(kProductIdRequest);
    EXPECT_EQ(receive(kProductIdReply.size()), kProductIdReply);
    closePort();
  }
}

// SIGUSR1 makes the chip reset itself: the ready packet comes unasked, and data packets go
// unanswered until the packet-mode command; unpaced and paced alike.
TEST_F(chipsimTerminal, SignalMakesTheChipResetItselfUnasked) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--baud", "921600"}}) {
    SCOPED_TRACE(args.empty() ? "unpaced" : "paced");
    start(args);
    const bytes speech = speechPacket(0x40, squareWave());
    send(kProductIdRequest);  // up and waiting for bytes, with its handler in place
    ASSERT_EQ(receive(kProductIdReply.size()), kProductIdReply);
    ASSERT_EQ(kill(sim_->pid(), SIGUSR1), 0);
    EXPECT_EQ(receive(kReady.size()), kReady);
    send(speech);
    EXPECT_TRUE(receive(1, 300ms).empty());
    send(kPacketMode);
    EXPECT_EQ(receive(kReady.size()), kReady);
    send(speech);
    EXPECT_EQ(receive(16).size(), 16u);
    closePort();
  }
}

TEST_F(chipsimTerminal, DeafForItsFirstMilliseconds) {
  start({"--deaf-first-ms", "700"});
  send(kProductIdRequest);
  EXPECT_TRUE(receive(1, 300ms).empty());
  std::this_thread::sleep_until(startedAt_ + 1000ms);
  send(kProductIdRequest);
  EXPECT_EQ(receive(kProductIdReply.size()), kProductIdReply);
  EXPECT_TRUE(receive(1, 200ms).empty());  // the first request was dropped, not held back
}

// Fault commands on the control FIFO, unpaced and paced alike: each is answered with its own
// line on standard output once it has taken effect.
class chipsimCommands : public chipsimTerminal {
 protected:
  void start(const std::vector<std::string>& args) {
    control_ = dir_.path() + "/control";
    std::vector<std::string> all = {"--control", control_, "--link", dir_.path() + "/tty"};
    all.insert(all.end(), args.begin(), args.end());
    chipsimTerminal::start(all);
  }

  // Sends `command` and waits for the simulator to say it took effect.
  void command(const std::string& line) {
    const int fd = open(control_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string text = line + "\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(sim_->readLine(), line);
  }

  bool answersProductId() {
    send(kProductIdRequest);
    return receive(kProductIdReply.size()) == kProductIdReply;
  }

  testing::tempDir dir_;
  std::string control_;
};

const std::vector<std::vector<std::string>> kPacings = {{}, {"--baud", "921600"}};

TEST_F(chipsimCommands, DeafUntilResetDeafUntilReopenAndRestart) {
  for (const std::vector<std::string>& pacing : kPacings) {
    SCOPED_TRACE(pacing.empty() ? "unpaced" : "paced");
    start(pacing);
    ASSERT_TRUE(answersProductId());

    command("deaf-until-reset");
    send(kProductIdRequest);
    EXPECT_TRUE(receive(1, 300ms).empty());
    send(kPacketMode);
    EXPECT_EQ(receive(kReady.size()), kReady);
    EXPECT_TRUE(answersProductId());

    command("deaf-until-reopen");
    send(kPacketMode);  // a reset does not help
    EXPECT_TRUE(receive(1, 300ms).empty());
    closePort();
    EXPECT_EQ(sim_->readLine(), "port closed");
    openPort();
    EXPECT_TRUE(answersProductId());

    command("restart");
    EXPECT_EQ(receive(kReady.size()), kReady);
    send(speechPacket(0x40, squareWave()));
    EXPECT_TRUE(receive(1, 300ms).empty()) << "answered speech outside packet mode";
    closePort();
  }
}

// Wedged, the line takes no byte: a writer's writes back up until they would block. A reopen,
// however quick, throws away what was queued and finds the line working.
TEST_F(chipsimCommands, WedgedUntilThePortIsClosed) {
  for (const std::vector<std::string>& pacing : kPacings) {
    SCOPED_TRACE(pacing.empty() ? "unpaced" : "paced");
    start(pacing);
    ASSERT_TRUE(answersProductId());
    command("wedge");

    const bytes setChannel = {0x61, 0x00, 0x01, 0x00, 0x41};  // answered with itself
    bytes filler;
    for (int i = 0; i < 1000; ++i) filler.insert(filler.end(), setChannel.begin(), setChannel.end());
    ASSERT_EQ(fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK), 0);
    size_t taken = 0;
    for (int i = 0; i < 1000; ++i) {
      const ssize_t w = write(fd_, filler.data(), filler.size());
      if (w < 0) {
        EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
        break;
      }
      taken += static_cast<size_t>(w);
    }
    EXPECT_LT(taken, 1000 * filler.size()) << "the wedged line kept taking bytes";
    EXPECT_TRUE(receive(1, 300ms).empty());

    closePort();
    EXPECT_EQ(sim_->readLine(), "port closed");
    openPort();
    EXPECT_TRUE(answersProductId());
    EXPECT_TRUE(receive(1, 300ms).empty()) << "what was queued while wedged was answered";
    closePort();
  }
}

// Gone: the terminal goes away (its user reads a hang-up) with the link to it; then a new one,
// with a fresh chip, takes its place under the link.
TEST_F(chipsimCommands, GoneForAWhileThenBackUnderTheLink) {
  start({"--baud", "921600"});
  const std::string link = dir_.path() + "/tty";
  ASSERT_TRUE(answersProductId());
  const auto goneAt = std::chrono::steady_clock::now();
  command("gone 500");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  uint8_t b;
  pollfd p{fd_, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_NE(p.revents & (POLLHUP | POLLERR), 0);
  EXPECT_LE(read(fd_, &b, 1), 0);
  closePort();

  const std::optional<std::string> back = sim_->readLine(3s);
  ASSERT_TRUE(back);
  EXPECT_GE(std::chrono::steady_clock::now() - goneAt, 500ms);
  ASSERT_EQ(back->rfind("back ", 0), 0u) << *back;
  path_ = back->substr(5);
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), path_);
  openPort();
  EXPECT_TRUE(answersProductId());
  closePort();
}

// The schedule goes round the faults in their order, each said as it begins (the last, the
// device gone for 5 s, is not waited out).
TEST_F(chipsimCommands, ScheduleBringsTheFaultsInTurn) {
  start({"--fault-every", "1"});
  for (const char* fault : kScheduledFaults) {
    const std::optional<std::string> line = sim_->readLine(5s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, fault);
  }
}

}  // namespace
}  // namespace duskvale::chipsim
