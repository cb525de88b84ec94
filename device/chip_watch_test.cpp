// The chip's watch through the engine on the rig: a chip that stops answering is reset,
// reopened and rediscovered, and gets back what its hosts set; a chip that restarts by itself
// likewise; a host's unanswered packet costs only a probe. Time is the test's own clock.
#include "device/chip_watch.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "device/serial_engine_test_hooks.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const bytes kParityOff = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14};
const bytes kReset = {0x61, 0x00, 0x01, 0x00, 0x33};
const bytes kReady = {0x61, 0x00, 0x01, 0x00, 0x39};
const bytes kPacketMode = {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
const bytes kProductId = {0x61, 0x00, 0x06, 0x00, 0x30, 'A', 'M', 'B', 'E', 0x00};
const bytes kVersion = {0x61, 0x00, 0x04, 0x00, 0x31, 'V', '1', 0x00};
const bytes kDiscovery = concat({{0x61, 0x00, 0x01, 0x00, 0x40}, kParityOff,
                                 {0x61, 0x00, 0x01, 0x00, 0x41}, kParityOff,
                                 {0x61, 0x00, 0x01, 0x00, 0x42}, kParityOff,
                                 {0x61, 0x00, 0x01, 0x00, 0x30}, {0x61, 0x00, 0x01, 0x00, 0x31}});

// A rig whose chip has been discovered and answers; the test moves the clock with `after`.
class chipWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.control().setClock([this] { return now; });
    for (int n = 1; n <= 3; ++n) r.fromHost(n, {0x00});
    r.control().writeDiscoverySequence();
    step();
    r.fromChip(concat({kProductId, kVersion}));
    r.fromChip(kReady);  // the chip's answer to the packet-mode command
    step();
    r.toChip();  // discovery, packet mode and parity off
    CaptureStdout();
  }
  void TearDown() override { GetCapturedStdout(); }

  void step() { r.control().watchStep(now); }
  // Moves the clock on by `d` in steps of 100 ms, as the reader does.
  void after(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 100ms) {
      now += std::min<std::chrono::milliseconds>(100ms, left);
      step();
    }
  }
  // What was printed since the last look; printing goes on being captured.
  std::string said() {
    std::string out = GetCapturedStdout();
    CaptureStdout();
    return out;
  }

  rig r;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

TEST_F(chipWatchTest, AHungChipIsResetRediscoveredAndGivenBackItsState) {
  r.fromHost(2, {0x61, 0x00, 0x0D, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x58});
  const bytes rateInit = r.toChip();
  r.toHost(2);
  step();
  r.fromHost(1, packetOf(kHostSpeechPacketSize, kTypeSpeech));  // neither is answered
  r.toChip();
  step();

  after(500ms);  // in doubt: a probe
  EXPECT_EQ(r.toChip(), kParityOff);
  EXPECT_EQ(r.control().chipState(), chipWatch::state::answering);
  after(500ms);  // the probe too goes unanswered: the chip hangs
  EXPECT_EQ(r.toChip(), kReset);
  EXPECT_EQ(r.control().chipState(), chipWatch::state::recovering);

  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), kDiscovery);
  after(200ms);
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff, initPacket(0x40, kDefaultRate),
                                rateInit, initPacket(0x42, kDefaultRate)}));
  EXPECT_EQ(said(),
            "Chip stopped answering; recovering\n"
            "Chip answering again after 1.2 s: 2 packets lost\n"
            "Product ID: AMBE\nVersion: V1\n");
  step();
  EXPECT_EQ(r.control().chipState(), chipWatch::state::answering);
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "host " << n;
}

// What an outage costs is what the hosts lost: their own packets, not the channel preambles
// the daemon wrote ahead of their control packets, nor its probes and resets.
TEST_F(chipWatchTest, AnOutageCountsTheHostsOwnPacketsOnly) {
  r.fromHost(1, packetOf(kHostSpeechPacketSize, kTypeSpeech));
  r.fromHost(2, {0x61, 0x00, 0x01, 0x00, 0x30});        // behind a preamble of three
  r.fromHost(3, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00});  // likewise
  r.toChip();
  step();
  after(500ms);
  EXPECT_EQ(r.toChip(), kParityOff);
  after(500ms);
  EXPECT_EQ(r.toChip(), kReset);
  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), kDiscovery);
  after(200ms);
  r.fromChip(concat({kProductId, kVersion}));
  const std::string lines = said();
  EXPECT_NE(lines.find(": 3 packets lost\n"), std::string::npos) << lines;
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "host " << n;
}

TEST_F(chipWatchTest, AResetWithoutReadyPacketReopensThePort) {
  r.fromHost(1, packetOf(kHostSpeechPacketSize, kTypeSpeech));
  r.toChip();
  step();
  after(1000ms);
  EXPECT_EQ(r.toChip(), concat({kParityOff, kReset}));
  after(1000ms);  // no ready packet: the port is closed and opened again, and discovered
  EXPECT_EQ(r.toChip(), kDiscovery);
  EXPECT_FALSE(serialEngine::testHooks::lost(r.serial()));
  after(2000ms);  // still nothing: asked again, and said once
  EXPECT_EQ(r.toChip(), kDiscovery);
  after(2000ms);
  EXPECT_EQ(r.toChip(), kDiscovery);
  after(2000ms);  // the third attempt starts over with a reset
  EXPECT_EQ(r.toChip(), kReset);
  EXPECT_EQ(said(),
            "Chip stopped answering; recovering\n"
            "Chip does not answer; asking again every 2 s\n");
}

// A host whose packet the chip does not answer (a layout the chip drops) costs a probe, which
// the chip answers; nothing is reset.
TEST_F(chipWatchTest, AnUnansweredHostPacketOnlyCostsAProbe) {
  r.fromHost(1, {0x61, 0x00, 0x02, 0x01, 0x77, 0x77});
  r.toChip();
  step();
  after(500ms);
  EXPECT_EQ(r.toChip(), kParityOff);
  r.fromChip({0x61, 0x00, 0x02, 0x00, 0x3F, 0x00});
  after(3000ms);
  EXPECT_EQ(r.toChip(), bytes{});
  EXPECT_EQ(said(), "");
  EXPECT_EQ(r.control().chipState(), chipWatch::state::answering);
}

TEST_F(chipWatchTest, AChipThatRestartsByItselfIsRestored) {
  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), kDiscovery);
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff, initPacket(0x40, kDefaultRate),
                                initPacket(0x41, kDefaultRate), initPacket(0x42, kDefaultRate)}));
  // The ready packet that answers the packet-mode command is expected, not a restart.
  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), bytes{});
  EXPECT_EQ(said(),
            "Chip restarted by itself; restoring its state\n"
            "Chip answering again after 0.0 s: 0 packets lost\n"
            "Product ID: AMBE\nVersion: V1\n");
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "host " << n;
}

// Under load the ready packet that answers a restore's packet-mode command can come well after
// the command: it is no restart of the chip, and starts no second restore.
TEST_F(chipWatchTest, ALateReadyPacketStartsNothingTwice) {
  r.fromChip(kReady);  // restarted by itself
  EXPECT_EQ(r.toChip(), kDiscovery);
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip().size(), kPacketMode.size() + kParityOff.size() + 3 * size_t{37});
  for (int i = 0; i < 4; ++i) {  // the chip busy with older answers
    after(400ms);
    r.fromChip({0x61, 0x00, 0x02, 0x00, 0x3F, 0x00});
  }
  r.fromChip(kReady);  // the restore's, 1.6 s after it
  after(1000ms);
  EXPECT_EQ(r.toChip(), bytes{});
  EXPECT_EQ(said(),
            "Chip restarted by itself; restoring its state\n"
            "Chip answering again after 0.0 s: 0 packets lost\n"
            "Product ID: AMBE\nVersion: V1\n");
  // A ready packet that nothing asked for is a restart again.
  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), kDiscovery);
}

// A chip deaf until its port is reopened never answers the reset: once the port is open
// again, that reset is owed nothing, so the restore's ready packet answers the restore, and a
// restart of the chip's own soon after is restored like any other.
TEST_F(chipWatchTest, AResetTheOldPortNeverAnsweredLeavesNoReadyOwed) {
  r.fromHost(1, packetOf(kHostSpeechPacketSize, kTypeSpeech));
  r.toChip();
  step();
  after(2000ms);  // probe, reset, no ready packet: reopened and discovered
  EXPECT_EQ(r.toChip(), concat({kParityOff, kReset, kDiscovery}));
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip().size(), kPacketMode.size() + kParityOff.size() + 3 * size_t{37});
  r.fromChip(kReady);  // the restore's
  EXPECT_EQ(r.toChip(), bytes{});
  after(1000ms);
  said();

  r.fromChip(kReady);  // the chip restarts by itself
  EXPECT_EQ(r.toChip(), kDiscovery);
  EXPECT_EQ(said(), "Chip restarted by itself; restoring its state\n");
}

// A port that stops taking bytes (a wedged adapter): the write that runs into its deadline
// marks it hung, later writes are dropped at once and counted, and the reader's next step
// reopens it, says so once, and the chip is discovered and given back its state.
TEST_F(chipWatchTest, AWedgedPortIsReopenedAndTheChipRestored) {
  const int opens = r.chip().opens();
  r.chip().wedge();
  for (int n = 1; n <= 3; ++n) r.fromHost(n, packetOf(kHostSpeechPacketSize, kTypeSpeech));
  EXPECT_TRUE(serialEngine::testHooks::hung(r.serial()));
  EXPECT_EQ(r.toChip(), bytes{});
  r.readStep();
  EXPECT_FALSE(serialEngine::testHooks::hung(r.serial()));
  EXPECT_EQ(r.chip().opens(), opens + 1);
  EXPECT_EQ(r.toChip(), kDiscovery);
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff, initPacket(0x40, kDefaultRate),
                                initPacket(0x41, kDefaultRate), initPacket(0x42, kDefaultRate)}));
  EXPECT_EQ(said(),
            "Serial port stopped taking bytes; reopening it\n"
            "Chip answering again after 0.0 s: 3 packets lost\n"
            "Product ID: AMBE\nVersion: V1\n");
  r.fromHost(1, packetOf(kHostSpeechPacketSize, kTypeSpeech));
  EXPECT_EQ(r.toChip().size(), kHostSpeechPacketSize + 1);
}

// A chip that already hangs when the daemon starts: discovery goes unanswered, and from the
// first attempt on every third resets the chip and every sixth reopens its port.
class chipWatchStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.control().setClock([this] { return now; });
    r.control().writeDiscoverySequence();
    r.control().watchStep(now);
    EXPECT_EQ(r.toChip(), kDiscovery);
    opens = r.chip().opens();
    CaptureStdout();
  }
  void TearDown() override { GetCapturedStdout(); }
  void after(std::chrono::milliseconds d) {
    for (auto left = d; left > 0ms; left -= 100ms) {
      now += 100ms;
      r.control().watchStep(now);
    }
  }

  rig r;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  int opens = 0;
};

TEST_F(chipWatchStartTest, ResetEveryThirdAttemptReopenEverySixth) {
  after(4000ms);
  EXPECT_EQ(r.toChip(), repeated(kDiscovery, 2));
  after(2000ms);  // the third attempt
  EXPECT_EQ(r.toChip(), kReset);
  EXPECT_EQ(r.control().chipState(), chipWatch::state::recovering);
  after(1000ms);  // no ready packet either: the port is reopened, the chip asked again
  EXPECT_EQ(r.toChip(), kDiscovery);
  EXPECT_EQ(r.chip().opens(), opens + 1);
  after(6000ms);  // the fourth, the fifth, and the sixth, which reopens the port
  EXPECT_EQ(r.toChip(), repeated(kDiscovery, 3));
  EXPECT_EQ(r.chip().opens(), opens + 2);
  after(6000ms);  // the ninth resets again
  EXPECT_EQ(r.toChip(), concat({kDiscovery, kDiscovery, kReset}));
  EXPECT_EQ(GetCapturedStdout(), "Chip does not answer; asking again every 2 s\n");
  CaptureStdout();
  EXPECT_EQ(r.control().chipState(), chipWatch::state::recovering);
}

// Everything the chip says to a discovery but the product ID: the channels, parity and the
// version.
const bytes kAnswersButNoProductId =
    concat({{0x61, 0x00, 0x01, 0x00, 0x40}, {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x00},
            {0x61, 0x00, 0x01, 0x00, 0x41}, {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x00},
            {0x61, 0x00, 0x01, 0x00, 0x42}, {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x00},
            kVersion});

// A chip that answers, but never its product-ID request, is alive: it is asked again, never
// reset and its port never reopened, however long it goes on.
TEST_F(chipWatchStartTest, AChipThatAnswersAllButItsProductIdIsNeverReset) {
  for (int attempt = 0; attempt < 7; ++attempt) {
    r.fromChip(kAnswersButNoProductId);
    after(2000ms);
  }
  EXPECT_EQ(r.toChip(), repeated(kDiscovery, 7));
  EXPECT_EQ(r.chip().opens(), opens);
  EXPECT_EQ(r.control().chipState(), chipWatch::state::answering);
  EXPECT_EQ(GetCapturedStdout(),
            "Version: V1\nChip answers but not its product-ID request; asking again every 2 s\n");
  CaptureStdout();
}

// Only attempts without a word from the chip count towards a reset, and only in a row: one
// attempt that heard the chip starts the count again.
TEST_F(chipWatchStartTest, OnlySilentAttemptsInARowLeadToAReset) {
  after(4000ms);  // two silent attempts
  r.fromChip({0x61, 0x00, 0x01, 0x00, 0x42});
  after(2000ms);  // the third heard the chip: no reset
  EXPECT_EQ(r.toChip(), repeated(kDiscovery, 3));
  after(4000ms);  // two more silent ones
  EXPECT_EQ(r.toChip(), repeated(kDiscovery, 2));
  after(2000ms);  // and the third in a row resets it
  EXPECT_EQ(r.toChip(), kReset);
  EXPECT_EQ(r.chip().opens(), opens);
}

TEST_F(chipWatchStartTest, AChipThatAnswersItsResetIsSetUp) {
  after(6000ms);
  EXPECT_EQ(r.toChip(), concat({kDiscovery, kDiscovery, kReset}));
  r.fromChip(kReady);
  EXPECT_EQ(r.toChip(), kDiscovery);
  r.fromChip(concat({kProductId, kVersion}));
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff}));
  r.fromChip(kReady);  // the packet-mode command's
  after(100ms);
  EXPECT_EQ(r.toChip(), bytes{});
  EXPECT_EQ(GetCapturedStdout(),
            "Chip does not answer; asking again every 2 s\nProduct ID: AMBE\nVersion: V1\n");
  CaptureStdout();
  EXPECT_EQ(r.control().chipState(), chipWatch::state::answering);
}

}  // namespace
}  // namespace duskvale::testing
