// The chip simulator: its answers and codec as logic, and the real program on its terminal.
#include "tools/chipsim/chipsim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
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
      {"packet mode",
       {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00},
       {0x61, 0x00, 0x02, 0x00, 0x34, 0x00}},
      {"channel initialisation led by its channel",
       {0x61, 0x00, 0x21, 0x00, 0x42, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
        0x0A, 0x01, 0x30, 0x07, 0x63, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48,
        0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03},
       {0x61, 0x00, 0x11, 0x00, 0x42, 0x05, 0x00, 0x06, 0x00, 0x32, 0x00, 0x0A, 0x00,
        0x16, 0x00, 0x16, 0x00, 0x4B, 0x00, 0x0B, 0x00}},
      {"product ID", {0x61, 0x00, 0x01, 0x00, 0x30},
       withText({0x61, 0x00, 0x00, 0x00, 0x30}, "AMBE3003F")},
      {"version", {0x61, 0x00, 0x01, 0x00, 0x31}, withText({0x61, 0x00, 0x00, 0x00, 0x31}, version)},
      {"unknown code stops the walk",
       {0x61, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x77, 0x3F},
       {0x61, 0x00, 0x04, 0x00, 0x05, 0x00, 0x77, 0x00}},
      {"no fields, no answer", {0x61, 0x00, 0x00, 0x00}, {}},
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

// A square wave of RMS level 1280 (level byte 10) flipping every 20 samples: 7 sign changes.
std::array<int16_t, kFrameSamples> squareWave() {
  std::array<int16_t, kFrameSamples> s;
  for (size_t n = 0; n < kFrameSamples; ++n) s[n] = (n / 20) % 2 == 0 ? 1280 : -1280;
  return s;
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

TEST(chipsimChip, EchoReturnsDataUnchangedAndStillAnswersControl) {
  chip c(true);
  const bytes speech = speechPacket(0x41, squareWave());
  const bytes odd = {0x61, 0x00, 0x03, 0x01, 0x40, 0xAA, 0xBB};
  EXPECT_EQ(answerTo(c, speech), speech);
  EXPECT_EQ(answerTo(c, odd), odd);
  EXPECT_EQ(answerTo(c, {0x61, 0x00, 0x01, 0x00, 0x40}), (bytes{0x61, 0x00, 0x01, 0x00, 0x40}));
}

TEST(chipsimChip, DropsDataPacketsInOtherLayouts) {
  chip c(false);
  bytes shortSpeech = speechPacket(0x41, squareWave());
  shortSpeech.pop_back();
  shortSpeech[2] = 0x42;
  bytes wrongChannel = speechPacket(0x43, squareWave());
  const bytes oddBits = {0x61, 0x00, 0x0B, 0x01, 0x42, 0x01, 0x48, 1, 2, 3, 4, 5, 6, 7, 8};
  const bytes otherType = {0x61, 0x00, 0x01, 0x05, 0x40};
  for (const bytes& p : {shortSpeech, wrongChannel, oddBits, otherType}) {
    EXPECT_TRUE(answerTo(c, p).empty());
  }
  EXPECT_EQ(c.dropped(), 4u);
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
  ASSERT_TRUE(parse({"--echo", "--baud", "921600", "--codec-delay-us", "250", "--link", "/tmp/x"},
                    o, err))
      << err;
  EXPECT_TRUE(o.echo);
  EXPECT_EQ(o.baud, 921600);
  EXPECT_EQ(o.codecDelayUs, 250);
  EXPECT_EQ(o.link, "/tmp/x");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--baud"}, {"--baud", "0"}, {"--baud", "fast"}, {"--codec-delay-us", "-1"},
           {"--link", ""}, {"--loud"}}) {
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

}  // namespace
}  // namespace duskvale::chipsim
