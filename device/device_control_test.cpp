// Device control: the packets the daemon sends the chip on its own behalf, and what becomes of
// each control reply from the chip (state, console, chip, hosts).
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "health/counters.h"
#include "packet/reassembler.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const bytes kPacketMode = {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
const bytes kParityOff = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14};
// A host's rate packet too short to carry a rate: the channel is initialised with the rate
// already in its slot.
const bytes kStoredRateAgain = {0x61, 0x00, 0x01, 0x00, 0x0A};

bytes reply(uint8_t code, const std::string& text = "") {
  // Sized up front: growing a vector by insert() trips a false -Warray-bounds in g++ 12.
  bytes p(5 + text.size());
  p[0] = 0x61;
  p[2] = static_cast<uint8_t>(text.size() + 1);
  p[4] = code;
  std::copy(text.begin(), text.end(), p.begin() + 5);
  return p;
}

// Every reply reaches device control the way the chip's bytes do: through a read and the
// reassembler. The hosts of all three servers are clients before the test starts.
class deviceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 1; n <= 3; ++n) r.fromHost(n, {0x00});  // a 1-byte datagram: never parsed
  }
  void chipReplies(const bytes& b) { r.fromChip(b); }
  bool ambeFound() {
    readerLock lock(infoMu);
    return info.ambeFound;
  }
  uint8_t currentChannel() {
    readerLock lock(infoMu);
    return info.currentChannel;
  }
  // Host `n` (1..3, for channels 0x40..0x42) got nothing more.
  bool hostGetsNothing(int n) { return !r.toHost(n).has_value(); }

  rig r;
};

TEST_F(deviceControlTest, DiscoverySequenceIsEightPacketsInOrder) {
  r.control().writeDiscoverySequence();
  const bytes want = {
      0x61, 0x00, 0x01, 0x00, 0x40,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x41,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x42,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x30,                    //
      0x61, 0x00, 0x01, 0x00, 0x31,                    //
  };
  EXPECT_EQ(r.toChip(), want);
}

TEST_F(deviceControlTest, InitModeCarriesTheChannelsOwnRateSlot) {
  bytes want = {0x61, 0x00, 0x21, 0x00, 0x42, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
                0x0A, 0x01, 0x30, 0x07, 0x63, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48,
                0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  r.fromHost(3, kStoredRateAgain);
  EXPECT_EQ(r.toChip(), want);

  const rateSlot changed = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  {
    writerLock lock(infoMu);
    info.ratep3 = changed;
  }
  r.fromHost(3, kStoredRateAgain);
  bytes withNewRate = want;
  std::copy(changed.begin(), changed.end(), withNewRate.begin() + 14);
  EXPECT_EQ(r.toChip(), withNewRate);

  // The other channels keep their own slots.
  r.fromHost(2, kStoredRateAgain);
  bytes forChannel1 = want;
  forChannel1[4] = 0x41;
  EXPECT_EQ(r.toChip(), forChannel1);
}

TEST_F(deviceControlTest, FirstProductIdReplySwitchesTheChipToPacketModeOnce) {
  const bytes id = reply(0x30, std::string("AMBE3003F\0", 10));
  r.control().writeDiscoverySequence();
  r.toChip();

  CaptureStdout();
  chipReplies(id);  // the answer to discovery: the daemon's own
  EXPECT_EQ(GetCapturedStdout(), "Product ID: AMBE3003F\n");
  EXPECT_TRUE(ambeFound());
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff}));
  EXPECT_TRUE(hostGetsNothing(1));

  CaptureStdout();
  chipReplies(id);  // a host's own request: answered to it alone, unprinted
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(r.toChip(), bytes{});  // the second reply writes nothing to the chip
  bytes toHost = id;
  toHost[12] = 0x30;  // "AMBE3000F": hosts expect a single-channel chip
  EXPECT_EQ(r.toHost(1), toHost);
}

// A rate a host set while the chip had not yet answered discovery would be undone by the
// packet-mode command that follows the first answer: the rates go to the chip again after it.
TEST_F(deviceControlTest, RatesSetBeforeTheChipWasFoundFollowThePacketModeCommand) {
  const rateSlot hosts = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  auto init = [](uint8_t ch, const rateSlot& slot) {
    bytes p = {0x61, 0x00, 0x21, 0x00, ch,   0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
               0x0A, 0x01, 0x30, 0x07, 0x63, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48,
               0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
    std::copy(slot.begin(), slot.end(), p.begin() + 14);
    return p;
  };
  r.control().writeDiscoverySequence();
  r.toChip();
  {
    writerLock lock(infoMu);
    info.ratep2 = hosts;
  }
  r.fromHost(2, kStoredRateAgain);
  EXPECT_EQ(r.toChip(), init(0x41, hosts));

  chipReplies(reply(0x30, std::string("AMBE3003F\0", 10)));
  EXPECT_EQ(r.toChip(), concat({kPacketMode, kParityOff, init(0x40, kDefaultRate),
                                init(0x41, hosts), init(0x42, kDefaultRate)}));
}

// The answers to the daemon's own discovery are printed, without the zero bytes that pad them,
// and go to no host; the same replies to a host's request go to that host alone, unprinted, with
// the product ID made that of a single-channel chip.
TEST_F(deviceControlTest, OwnRepliesArePrintedHostRepliesForwarded) {
  struct testCase {
    bytes fromChip;
    std::string printed;  // when the daemon asked
    bytes toHost;         // when a host asked
  };
  bytes twelve = reply(0x30, "ABCDEFG");  // 12 bytes: byte 12 is not there to change
  bytes thirteen = reply(0x30, "AMBE3003");
  bytes thirteenToHost = reply(0x30, "AMBE3000");
  bytes padded = reply(0x30, std::string("AMBE3003\0\0\0", 11));
  bytes paddedToHost = reply(0x30, std::string("AMBE3000\0\0\0", 11));
  const testCase cases[] = {
      {reply(0x30), "", reply(0x30)},
      {twelve, "Product ID: ABCDEFG\n", twelve},
      {thirteen, "Product ID: AMBE3003\n", thirteenToHost},
      {padded, "Product ID: AMBE3003\n", paddedToHost},
      {reply(0x30, std::string("\0\0", 2)), "Product ID: \n", reply(0x30, std::string("\0\0", 2))},
      {reply(0x30, std::string("A\0B\0", 4)), std::string("Product ID: A\0B\n", 16),
       reply(0x30, std::string("A\0B\0", 4))},
      {reply(0x31), "", reply(0x31)},
      {reply(0x31, std::string("V120.E100\0\0", 11)), "Version: V120.E100\n",
       reply(0x31, std::string("V120.E100\0\0", 11))},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fromChip));
    const uint8_t code = c.fromChip[4];
    // The chip answers discovery in order: channels, parity, then product ID and version, one of
    // them the case's.
    r.control().writeDiscoverySequence();
    r.toChip();
    chipReplies(concat({reply(0x40), reply(0x3F), reply(0x41), reply(0x3F), reply(0x42),
                        reply(0x3F)}));
    CaptureStdout();
    chipReplies(code == 0x30 ? c.fromChip : reply(0x30));
    chipReplies(code == 0x31 ? c.fromChip : reply(0x31));
    EXPECT_EQ(GetCapturedStdout(), c.printed);
    EXPECT_TRUE(hostGetsNothing(1));

    // The host of channel 0x40 asks the same; the chip answers its preamble, then the request.
    r.fromHost(1, {0x61, 0x00, 0x01, 0x00, code});
    r.toChip();
    CaptureStdout();
    chipReplies(concat({reply(0x40), reply(0x3F), reply(0x40), c.fromChip}));
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(r.toHost(1), c.toHost);
    EXPECT_TRUE(hostGetsNothing(1));
  }
}

// The chip answers in order, and each answer goes to whoever asked: a host's product-ID request
// written between discovery and discovery's answers gets its own answer, the daemon's are never
// a host's, and an answer that never comes does not take the next one.
TEST_F(deviceControlTest, EachAnswerGoesToWhoAskedInTheChipsOrder) {
  const bytes id = reply(0x30, std::string("AMBE3003F\0", 10));
  const bytes idToHost = reply(0x30, std::string("AMBE3000F\0", 10));
  const bytes version = reply(0x31, "V1");
  r.control().writeDiscoverySequence();
  r.fromHost(2, {0x61, 0x00, 0x01, 0x00, 0x30});  // channel 0x41 asks before discovery's answers
  r.toChip();
  CaptureStdout();
  chipReplies(concat({reply(0x40), reply(0x3F), reply(0x41), reply(0x3F), reply(0x42), reply(0x3F),
                      id, version}));
  chipReplies(concat({reply(0x41), reply(0x3F), reply(0x41), id}));  // the host's answers
  EXPECT_EQ(GetCapturedStdout(), "Product ID: AMBE3003F\nVersion: V1\n");
  EXPECT_EQ(r.toHost(2), idToHost);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(hostGetsNothing(n)) << "host " << n;

  // Host 1 asks for something the chip never answers, then host 3 for the version. The chip's
  // next answer is host 3's, whatever channel it last confirmed.
  r.fromHost(1, {0x61, 0x00, 0x01, 0x00, 0x77});
  r.fromHost(3, {0x61, 0x00, 0x01, 0x00, 0x31});
  chipReplies(concat({reply(0x40), reply(0x3F), reply(0x40)}));  // host 1's preamble; no answer
  chipReplies(concat({reply(0x42), reply(0x3F), reply(0x42), version}));
  EXPECT_EQ(r.toHost(3), version);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(hostGetsNothing(n)) << "host " << n;
}

// What a host asked for is its own whatever it says: a parity mode's answer, a channel
// field's, a product ID behind its channel. Its chip channel goes back as 0x40, as its own chip
// names its one channel, and the channel the chip confirmed is still followed. The preamble's
// answers stay with the daemon.
TEST_F(deviceControlTest, AHostsOwnAnswerReachesItWhateverItsFirstField) {
  const uint64_t unasked = readCounters().chip.unaskedAnswers;
  struct testCase {
    int host;
    bytes fromHost;
    bytes fromChip;  // the answer to the host's packet, after the preamble's
    bytes toHost;
  } cases[] = {
      {2, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00}, reply(0x3F, std::string(1, '\0')),
       reply(0x3F, std::string(1, '\0'))},
      {1, {0x61, 0x00, 0x01, 0x00, 0x40}, reply(0x40), reply(0x40)},
      {3, {0x61, 0x00, 0x01, 0x00, 0x40}, reply(0x42), reply(0x40)},
      {2, {0x61, 0x00, 0x02, 0x00, 0x40, 0x30},
       reply(0x41, std::string("\x30" "AMBE3003F\0", 11)),
       reply(0x40, std::string("\x30" "AMBE3000F\0", 11))},
      {3, {0x61, 0x00, 0x03, 0x00, 0x40, 0x3F, 0x00}, reply(0x42, std::string("\x3F\0", 2)),
       reply(0x40, std::string("\x3F\0", 2))},
      {2, {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00}, {}, {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00}},
  };
  for (const testCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.fromHost));
    const uint8_t ch = static_cast<uint8_t>(0x3F + c.host);
    r.fromHost(c.host, c.fromHost);
    r.toChip();
    if (!c.fromChip.empty()) {
      chipReplies(concat({reply(ch), reply(0x3F, std::string(1, '\0')), reply(ch), c.fromChip}));
      EXPECT_EQ(currentChannel(), ch);
    }
    EXPECT_EQ(r.toHost(c.host), c.toHost);
    for (int n = 1; n <= 3; ++n) EXPECT_TRUE(hostGetsNothing(n)) << "host " << n;
  }
  EXPECT_EQ(readCounters().chip.unaskedAnswers, unasked);
}

// An answer nobody is owed goes by the rule from before answers were matched, and is counted.
TEST_F(deviceControlTest, AnswersNobodyIsOwedAreCounted) {
  const uint64_t before = readCounters().chip.unaskedAnswers;
  chipReplies(reply(0x3F, std::string(1, '\0')));  // consumed
  chipReplies(reply(0x31, "V1"));                   // to the last confirmed channel's host
  EXPECT_EQ(r.toHost(1), reply(0x31, "V1"));
  EXPECT_EQ(readCounters().chip.unaskedAnswers, before + 2);
}

TEST_F(deviceControlTest, RepliesGoToTheChannelTheChipLastConfirmed) {
  const bytes version = reply(0x31, "V1");
  chipReplies(reply(0x41));
  EXPECT_EQ(currentChannel(), 0x41);
  chipReplies(version);
  EXPECT_EQ(r.toHost(2), version);

  chipReplies(reply(0x42));
  EXPECT_EQ(currentChannel(), 0x42);
  chipReplies(version);
  EXPECT_EQ(r.toHost(3), version);

  EXPECT_TRUE(hostGetsNothing(1));
  EXPECT_TRUE(hostGetsNothing(2));
}

// A ready packet is never a host's: their resets are the daemon's to play out.
TEST_F(deviceControlTest, ReadyPacketsReachNoHost) {
  chipReplies(reply(0x39));
  EXPECT_TRUE(hostGetsNothing(1));
  EXPECT_TRUE(hostGetsNothing(2));
  EXPECT_TRUE(hostGetsNothing(3));
}

TEST_F(deviceControlTest, ConfirmationsAreConsumedAndOtherRepliesForwardedAsTheyCame) {
  const bytes consumed[] = {
      {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00},
      {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00},
      {0x61, 0x00, 0x01, 0x00, 0x40},
      {0x61, 0x00, 0x02, 0x00, 0x40, 0x00},
      {0x61, 0x00, 0x00, 0x00},  // too short to have a first field
  };
  const bytes passed[] = {
      {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00},
      {0x61, 0x00, 0x02, 0x00, 0x00, 0x05},
      {0x61, 0x00, 0x02, 0x00, 0x43, 0x00},
      {0x61, 0x00, 0x04, 0x00, 0x34, 0x00, 0x2F, 0x1F},
  };
  for (const bytes& c : consumed) {
    SCOPED_TRACE(::testing::PrintToString(c));
    chipReplies(c);
    // The next reply that is forwarded must be the next thing the host sees.
    chipReplies(passed[0]);
    EXPECT_EQ(r.toHost(1), passed[0]);
  }
  for (const bytes& p : passed) {
    SCOPED_TRACE(::testing::PrintToString(p));
    chipReplies(p);
    EXPECT_EQ(r.toHost(1), p);
  }
  EXPECT_EQ(currentChannel(), 0x40);
  EXPECT_FALSE(ambeFound());
  EXPECT_TRUE(hostGetsNothing(1));
  EXPECT_TRUE(hostGetsNothing(2));
  EXPECT_TRUE(hostGetsNothing(3));
  EXPECT_EQ(r.toChip(), bytes{});
}

TEST_F(deviceControlTest, RepliesFromTheReaderMixWithInitialisationsFromHostThreads) {
  // The reader handles replies while two channel-server threads change rate slots and
  // initialise their channels: the packet-mode command goes out once, every packet whole.
  constexpr int kRounds = 100;
  CaptureStdout();
  std::thread reader([&] {
    for (int i = 0; i < kRounds; ++i) {
      chipReplies(reply(static_cast<uint8_t>(0x40 + i % 3)));
      chipReplies(reply(0x30, "AMBE3003F"));
    }
  });
  std::vector<std::thread> hostThreads;
  for (uint8_t ch : {uint8_t{0x41}, uint8_t{0x42}}) {
    hostThreads.emplace_back([&, ch] {
      for (int i = 0; i < kRounds; ++i) {
        {
          writerLock lock(infoMu);
          (*rateSlotOf(info, ch))[0] = static_cast<uint8_t>(i);
        }
        r.fromHost(ch - kChannel0 + 1, kStoredRateAgain);  // each server on its own thread
      }
    });
  }
  reader.join();
  for (auto& t : hostThreads) t.join();
  EXPECT_EQ(GetCapturedStdout(), "");  // no host's product ID is printed

  // A rate set before the first answer goes to the chip again after the packet-mode command,
  // with the two others: three more initialisations, or none when the answer came first.
  const bytes wire = r.toChip();
  int packets = 0, modeCommands = 0;
  chipLineReassembler split;
  split.feed(wire, [&](std::span<const uint8_t> p) {
    ++packets;
    if (p.size() > 4 && p[4] == 0x34) ++modeCommands;
  });
  EXPECT_EQ(split.discarded(), 0u) << "bytes of no whole packet reached the chip";
  EXPECT_EQ(split.held(), 0u);
  const int restored = packets - (2 + 2 * kRounds);
  EXPECT_TRUE(restored == 0 || restored == 3) << packets << " packets";
  EXPECT_EQ(wire.size(),
            kPacketMode.size() + kParityOff.size() + (2 * kRounds + restored) * 37);
  EXPECT_EQ(modeCommands, 1);
}

}  // namespace
}  // namespace duskvale::testing
