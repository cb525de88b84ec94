/*
 * Checks the framing helpers and the fixed-capacity packet value against literal bytes and sizes.
 * The header, channel and parity tests call pure functions on hand-written arrays; the size test
 * ties the constants to one another; the packet tests cover copying, equality and clamping. No
 * test shares state with another, so their order is free.
 */
#include "packet/packet.h"

#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

TEST(HeaderTest, ReadsLengthTotalSizeAndType) {
  struct {
    std::vector<uint8_t> header;
    uint16_t length;
    // Length plus the 4 header bytes: 0x0142 is 322, giving 326.
    size_t total;
    uint8_t type;
  } cases[] = {
      {{0x61, 0x00, 0x01, 0x00, 0x40}, 1, 5, kTypeControl},  // a channel field alone
      {{0x61, 0x00, 0x00, 0x00}, 0, 4, kTypeControl},
      {{0x61, 0x01, 0x42, 0x02}, 0x0142, 326, kTypeSpeech},
      {{0x61, 0x01, 0x43, 0x02}, 0x0143, 327, kTypeSpeech},
      {{0x61, 0x00, 0xFF, 0x01}, 0x00FF, 259, kTypeChannel},
      {{0x61, 0x01, 0x00, 0x01}, 0x0100, 260, kTypeChannel},
      {{0x61, 0x01, 0x46, 0x02}, 326, kMaxReassembledPacket, kTypeSpeech},
      {{0x61, 0xFF, 0xFF, 0x07}, 0xFFFF, 65539, 0x07},  // no wrap in the total
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.header));
    EXPECT_EQ(lengthField(c.header.data()), c.length);
    EXPECT_EQ(totalSize(c.header.data()), c.total);
    EXPECT_EQ(typeByte(c.header.data()), c.type);
  }
}

// The neighbours 0x3F and 0x43 pin both ends of the range; 0xC0 is 0x40 with the top bit set, so a
// test that masked that bit off would fail here.
TEST(HeaderTest, ChannelIdentifiers) {
  EXPECT_FALSE(isChannel(0x3F));
  EXPECT_TRUE(isChannel(0x40));
  EXPECT_TRUE(isChannel(0x41));
  EXPECT_TRUE(isChannel(0x42));
  EXPECT_FALSE(isChannel(0x43));
  EXPECT_FALSE(isChannel(0xC0));
}

TEST(ParityTest, XorOfEveryByteAfterTheStartByteUpToTheCode) {
  // 0x04 ^ 0x3F is 0x3B, and 0x3B ^ 0x2F is 0x14; the zero bytes change nothing.
  const uint8_t parityOff[] = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F};
  EXPECT_EQ(parityByte(parityOff), 0x14);
  const uint8_t otherStart[] = {0x00, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F};
  EXPECT_EQ(parityByte(otherStart), 0x14);  // the start byte takes no part
  const uint8_t startOnly[] = {0x61};
  EXPECT_EQ(parityByte(startOnly), 0x00);
}

TEST(SizeLimitsTest, AgreeWithEachOther) {
  EXPECT_EQ(kMaxReassembledPacket, kReassemblySize - 1);
  // Each sample takes two bytes: 6 + 2 * 160 = 326.
  EXPECT_EQ(kHostSpeechSampleOffset + 2 * kSamplesPerPacket, kHostSpeechPacketSize);
  EXPECT_EQ(kDeviceSpeechPacketSize, kHostSpeechPacketSize + 1);
  EXPECT_EQ(packet::kCapacity, kMaxReassembledPacket + 1);  // a full packet plus a channel field
}

TEST(PacketTest, HoldsItsBytesByValue) {
  packet a{0x61, 0x00, 0x01, 0x00, 0x40};
  packet b = a;
  b[4] = 0x41;
  EXPECT_EQ(a[4], 0x40);
  EXPECT_FALSE(a == b);
  b[4] = 0x40;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end()),
            (std::vector<uint8_t>{0x61, 0x00, 0x01, 0x00, 0x40}));
  EXPECT_TRUE(packet{}.empty());
}

TEST(PacketTest, EqualityLooksOnlyAtTheHeldBytes) {
  packet a{1, 2, 3};
  packet b{1, 2, 9};
  EXPECT_FALSE(a == b);
  // Shrinking leaves the differing 3 and 9 in storage, past the size, where the comparison must
  // not reach.
  a.resize(2);
  b.resize(2);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == (packet{1, 2, 3}));  // same start, different size
  EXPECT_TRUE(packet{} == packet{});
}

TEST(PacketTest, NeverHoldsMoreThanItsCapacity) {
  std::vector<uint8_t> big(400);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  packet p(big);
  ASSERT_EQ(p.size(), packet::kCapacity);
  // The last byte kept is index 330, whose value wrapped to 330 - 256 = 74.
  EXPECT_EQ(p[packet::kCapacity - 1], static_cast<uint8_t>(packet::kCapacity - 1));
  std::vector<uint8_t> full(kMaxReassembledPacket + 1, 0xAB);
  p.assign(full);
  EXPECT_EQ(p.size(), kMaxReassembledPacket + 1);  // the largest the daemon builds fits whole
  p.resize(1000);
  EXPECT_EQ(p.size(), packet::kCapacity);
  // An empty span sets the size to 0 and skips the copy.
  p.assign({});
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace duskvale
