// Frame conversion and reply routing: host packets as the chip gets them, chip packets as
// their hosts get them, with each host's gains. The rules run on two recording links; the last
// test runs the same path through the daemon's own wiring.
#include "voice/conversion.h"

#include <utility>

#include <gtest/gtest.h>

#include "tests/support/links.h"
#include "tests/support/rig.h"
#include "voice/gain.h"

namespace duskvale::testing {
namespace {

class conversionTest : public ::testing::Test {
 protected:
  // What the chip got: the one unit written since the last look, which must be for `from`;
  // nothing when nothing was written.
  bytes toChip(uint8_t from) {
    std::optional<unit> u = chip.take();
    EXPECT_FALSE(chip.take().has_value()) << "more than one unit written";
    if (!u) return {};
    EXPECT_EQ(u->from, from);
    EXPECT_EQ(u->packets.size(), 1u);
    return u->packets.empty() ? bytes{} : u->packets[0];
  }
  // Which host got a datagram (1..3, 0 for none, -1 for more than one), and what it was.
  std::pair<int, bytes> whoGotWhat() {
    std::pair<int, bytes> result{0, {}};
    while (std::optional<sent> s = hosts.take()) {
      const int n = isChannel(s->channel) ? s->channel - kChannel0 + 1 : 99;
      result = {result.first == 0 ? n : -1, s->data};
    }
    return result;
  }

  recordingChip chip;
  recordingHosts hosts;
  ambeConversion conv{chip, hosts};
};

// A packet of `total` bytes with the channel field at byte 4 (device framing) and bytes 5..
// counting up.
bytes devicePacket(size_t total, uint8_t type, uint8_t ch) {
  bytes p = packetOf(total, type);
  p[4] = ch;
  return p;
}

// `p` with its byte 4 removed and the length field one less: the host framing of a device
// packet, written out independently of the code under test.
bytes withoutByte4(bytes p) {
  p.erase(p.begin() + 4);
  const unsigned v = (p[1] << 8 | p[2]) - 1u;
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
  return p;
}

struct toChipCase {
  const char* name;
  bytes fromHost;
  uint8_t channel;
  bytes atChip;
};

TEST_F(conversionTest, HostPacketsGetTheirChannelFieldOnTheWayToTheChip) {
  bytes p259 = packetOf(259, kTypeChannel);  // length field 00 FF
  bytes c260 = p259;
  c260.insert(c260.begin() + 4, kChannel2);
  c260[1] = 0x01;
  c260[2] = 0x00;
  bytes p330 = packetOf(330, kTypeSpeech);
  bytes c331 = p330;
  c331.insert(c331.begin() + 4, kChannel0);
  c331[2] = 0x47;
  const toChipCase cases[] = {
      {"channel data on 0x41",
       {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC},
       kChannel1,
       {0x61, 0x00, 0x04, 0x01, 0x41, 0xAA, 0xBB, 0xCC}},
      {"header only", {0x61, 0x00, 0x00, 0x01}, kChannel0, {0x61, 0x00, 0x01, 0x01, 0x40}},
      {"length 00 FF carries into 01 00", p259, kChannel2, c260},
      {"330 bytes become 331", p330, kChannel0, c331},
      {"length field taken as it is",
       {0x61, 0xFF, 0xFF, 0x01, 0x01},
       kChannel0,
       {0x61, 0x00, 0x00, 0x01, 0x40, 0x01}},
      {"shorter than a header", {0x61, 0x00, 0x00}, kChannel0, {}},
  };
  for (const toChipCase& c : cases) {
    SCOPED_TRACE(c.name);
    conv.toAMBE3KMode1(packet(c.fromHost), c.channel);
    EXPECT_EQ(toChip(c.channel), c.atChip);
  }
}

struct toHostCase {
  const char* name;
  bytes fromChip;
  int host;  // 1..3, or 0 for none
  bytes toHost;
};

TEST_F(conversionTest, ChipPacketsLoseTheirChannelFieldAndGoToTheirHost) {
  const bytes c260 = devicePacket(260, kTypeChannel, kChannel1);  // length field 01 00
  bytes p259 = withoutByte4(c260);
  ASSERT_EQ(p259[1], 0x00);
  ASSERT_EQ(p259[2], 0xFF);
  const toHostCase cases[] = {
      {"to server 3",
       {0x61, 0x00, 0x04, 0x01, 0x42, 0xAA, 0xBB, 0xCC},
       3,
       {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}},
      {"6 bytes to server 1",
       {0x61, 0x00, 0x02, 0x01, 0x40, 0xAA},
       1,
       {0x61, 0x00, 0x01, 0x01, 0xAA}},
      {"length 01 00 borrows into 00 FF", c260, 2, p259},
      {"length field taken as it is",
       {0x61, 0x00, 0x00, 0x01, 0x41, 0x01},
       2,
       {0x61, 0xFF, 0xFF, 0x01, 0x01}},
      {"5 bytes dropped", {0x61, 0x00, 0x01, 0x01, 0x40}, 0, {}},
      {"channel 0x43 dropped", {0x61, 0x00, 0x02, 0x01, 0x43, 0xAA}, 0, {}},
      {"channel 0x3F dropped", {0x61, 0x00, 0x02, 0x01, 0x3F, 0xAA}, 0, {}},
  };
  for (const toHostCase& c : cases) {
    SCOPED_TRACE(c.name);
    conv.toHost(packet(c.fromChip));
    EXPECT_EQ(whoGotWhat(), std::make_pair(c.host, c.toHost));
  }
}

// A speech packet whose samples are spread over the whole 16-bit range.
bytes speechFromChip(uint8_t ch) {
  bytes p = devicePacket(kDeviceSpeechPacketSize, kTypeSpeech, ch);
  for (size_t i = 0; i < kSamplesPerPacket; ++i) {
    const auto s = static_cast<uint16_t>(static_cast<int>(i) * 409 - 32768);
    p[7 + 2 * i] = static_cast<uint8_t>(s >> 8);
    p[8 + 2 * i] = static_cast<uint8_t>(s);
  }
  return p;
}

// `p` (host framing) with every sample scaled by `gain`, sample by sample.
bytes scaled(bytes p, int8_t gain) {
  for (size_t k = 6; k + 1 < 326; k += 2) {
    const auto s = static_cast<int16_t>(static_cast<uint16_t>(p[k] << 8 | p[k + 1]));
    const auto r = static_cast<uint16_t>(applyGain(s, gain));
    p[k] = static_cast<uint8_t>(r >> 8);
    p[k + 1] = static_cast<uint8_t>(r);
  }
  return p;
}

TEST_F(conversionTest, SpeechToTheHostGetsThatHostsOutputGain) {
  const bytes fromChip = speechFromChip(kChannel1);
  const bytes plain = withoutByte4(fromChip);
  ASSERT_EQ(plain.size(), kHostSpeechPacketSize);
  ASSERT_EQ(plain[2], 0x42);

  conv.toHostSpeech(packet(fromChip));
  EXPECT_EQ(whoGotWhat(), std::make_pair(2, plain));

  hosts.setOutputGain(kChannel1, 6);
  hosts.setOutputGain(kChannel2, -20);
  conv.toHostSpeech(packet(fromChip));
  const auto got = whoGotWhat();
  EXPECT_EQ(got, std::make_pair(2, scaled(plain, 6)));
  EXPECT_NE(got.second, plain);

  conv.toHostSpeech(packet(speechFromChip(kChannel2)));
  EXPECT_EQ(whoGotWhat(), std::make_pair(3, scaled(withoutByte4(speechFromChip(kChannel2)), -20)));

  conv.toHostSpeech(packet(speechFromChip(0x43)));  // no such channel
  EXPECT_EQ(whoGotWhat(), std::make_pair(0, bytes{}));
  conv.toHostSpeech(packet(speechFromChip(kChannel0)));  // host 1 keeps 0 dB
  EXPECT_EQ(whoGotWhat(), std::make_pair(1, withoutByte4(speechFromChip(kChannel0))));
}

struct routingCase {
  const char* name;
  uint8_t confirmed;  // the channel the chip confirmed last
  int host;           // 1..3
};

TEST_F(conversionTest, ControlRepliesGoToTheChannelTheChipConfirmedLast) {
  const bytes reply = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};
  const routingCase cases[] = {{"0x40", kChannel0, 1}, {"0x41", kChannel1, 2}, {"0x42", kChannel2, 3}};
  for (const routingCase& c : cases) {
    SCOPED_TRACE(c.name);
    {
      writerLock lock(infoMu);
      info.currentChannel = c.confirmed;
    }
    conv.sendByCurrentChannel(packet(reply));
    EXPECT_EQ(whoGotWhat(), std::make_pair(c.host, reply));
  }
  writerLock lock(infoMu);
  info = infoState{};
}

// The whole way through the daemon's wiring: the gain field sets the channel's input gain,
// which speech gets before its channel field; channel data is never scaled.
TEST(conversionOnTheRig, SpeechFromTheHostGetsItsInputGainBeforeTheChannelField) {
  rig r;
  bytes fromHost = withoutByte4(speechFromChip(kChannel2));
  bytes atChip = scaled(fromHost, -6);
  atChip.insert(atChip.begin() + 4, kChannel2);
  atChip[2] = 0x43;

  r.fromHost(3, {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x00}, "[::1]:40003");
  r.fromHost(3, fromHost, "[::1]:40003");
  EXPECT_EQ(r.toChip(), atChip);

  fromHost[3] = kTypeChannel;  // channel data is never scaled
  atChip = fromHost;
  atChip.insert(atChip.begin() + 4, kChannel2);
  atChip[2] = 0x43;
  r.fromHost(3, fromHost, "[::1]:40003");
  EXPECT_EQ(r.toChip(), atChip);
}

}  // namespace
}  // namespace duskvale::testing
