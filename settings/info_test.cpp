/*
 * Checks the defaults of a fresh infoState and that rateSlotOf maps each channel byte to its own
 * slot. The tests use local records, so the shared `info` and its lock stay untouched.
 */
#include "settings/info.h"

#include <gtest/gtest.h>

namespace duskvale {
namespace {

TEST(InfoStateTest, StartsWithTheDefaults) {
  infoState s;
  EXPECT_EQ(s.myCOMPort, "");
  EXPECT_EQ(s.mySerialBaudRate, 921600);
  EXPECT_FALSE(s.ambeFound);
  EXPECT_EQ(s.udpPort1, 2460);
  EXPECT_EQ(s.udpPort2, 2461);
  EXPECT_EQ(s.udpPort3, 2462);
  const rateSlot rate = {0x01, 0x30, 0x07, 0x63, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48};
  EXPECT_EQ(s.ratep1, rate);
  EXPECT_EQ(s.ratep2, rate);
  EXPECT_EQ(s.ratep3, rate);
  EXPECT_FALSE(s.debug);
  EXPECT_EQ(s.logfile, "/var/log/Duskvale.log");
  EXPECT_TRUE(s.allowedIPs.empty());
  EXPECT_EQ(s.currentChannel, 0x40);
  EXPECT_EQ(s.rtPriority, 20);
}

TEST(InfoStateTest, RateSlotsAreSeparatePerChannel) {
  struct {
    uint8_t channel;
    rateSlot infoState::*slot;
  } cases[] = {{0x40, &infoState::ratep1}, {0x41, &infoState::ratep2}, {0x42, &infoState::ratep3}};
  for (const auto& c : cases) {
    infoState s;
    rateSlot written{};
    // The channel byte repeated 12 times differs from kDefaultRate and between rounds, so a write
    // that lands in a wrong slot shows in the loop below.
    written.fill(c.channel);
    ASSERT_NE(rateSlotOf(s, c.channel), nullptr);
    *rateSlotOf(s, c.channel) = written;
    for (const auto& other : cases) {
      EXPECT_EQ(s.*other.slot, other.slot == c.slot ? written : kDefaultRate)
          << "wrote channel " << int(c.channel) << ", read channel " << int(other.channel);
    }
  }
}

TEST(InfoStateTest, NoRateSlotForABadChannelByte) {
  infoState s;
  // 0x3F and 0x43 are the direct neighbours of the valid range 0x40 to 0x42.
  for (uint8_t bad : {0x00, 0x3F, 0x43, 0xFF}) EXPECT_EQ(rateSlotOf(s, bad), nullptr) << int(bad);
}

}  // namespace
}  // namespace duskvale
