#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "host/test_bench.h"

namespace duskvale::testing {
namespace {

const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};
const rateSlot kNewRate = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC};

// A rate-parameter packet of `total` bytes whose bytes 5..16 (as far as they go) are kNewRate
// and whose bytes after 16 are 0xEE.
bytes ratePacket(size_t total) {
  bytes p = {0x61, 0x00, static_cast<uint8_t>(total - 4), 0x00, 0x0A};
  for (size_t i = 5; i < total; ++i) p.push_back(i <= 16 ? kNewRate[i - 5] : 0xEE);
  return p;
}

struct rateCase {
  size_t size;
  rateSlot stored;
};

TEST_F(hostBench, RateParametersAreStoredAcknowledgedAndApplied) {
  const rateCase cases[] = {{17, kNewRate}, {20, kNewRate}, {16, kDefaultRate}, {5, kDefaultRate}};
  udpPeer host("127.0.0.1");
  for (const rateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "-byte rate packet");
    setInfo([](infoState& i) { i.ratep2 = kDefaultRate; });
    deliver(s2, host, ratePacket(c.size));
    EXPECT_EQ(host.receive(), kRateAck);
    EXPECT_EQ(chipReceived(), initPacket(kChannel1, c.stored));
    std::shared_lock lock(infoMu);
    EXPECT_EQ(info.ratep2, c.stored);
    EXPECT_EQ(info.ratep1, kDefaultRate);
    EXPECT_EQ(info.ratep3, kDefaultRate);
  }
}

TEST_F(hostBench, StoredRateOutlivesTheHostThatSetIt) {
  udpPeer first("127.0.0.1"), later("127.0.0.2");
  deliver(s3, first, ratePacket(17));
  chipReceived();
  deliver(s3, later, ratePacket(5));  // too short to carry a rate: re-applies the stored one
  EXPECT_EQ(later.receive(), kRateAck);
  EXPECT_EQ(chipReceived(), initPacket(kChannel2, kNewRate));
}

// The chip's port is filled until it takes no more, so the initialisation packet cannot be
// written; the acknowledgement must still reach the host, since it is sent first.
TEST_F(hostBench, AcknowledgesBeforeTheChipIsInitialised) {
  udpPeer host("127.0.0.1");
  const int filler = open(chip.slavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
  if (filler < 0 && errno == EBUSY) GTEST_SKIP() << "the port is held exclusively (not root)";
  ASSERT_GE(filler, 0);
  size_t filled = 0;
  const bytes junk(512, 0x00);
  for (ssize_t n; (n = write(filler, junk.data(), junk.size())) > 0;)
    filled += static_cast<size_t>(n);
  EXPECT_EQ(errno, EAGAIN);
  close(filler);

  host.sendTo(s2.localPort(), ratePacket(17));
  std::thread server([&] { s2.receiveOne(buf); });  // blocks in the chip write
  const auto ack = host.receive();
  const bytes atChip = chip.receive(filled + 37);  // unblocks it
  server.join();
  EXPECT_EQ(ack, kRateAck);
  ASSERT_EQ(atChip.size(), filled + 37);
  EXPECT_EQ(bytes(atChip.begin() + static_cast<long>(filled), atChip.end()),
            initPacket(kChannel1, kNewRate));
}

const bytes kGainAck = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
const bytes kReady = {0x61, 0x00, 0x01, 0x00, 0x39};

TEST_F(hostBench, GainPacketSetsBothGainsAndIsAnsweredLikeAChip) {
  udpPeer host("127.0.0.1");
  deliver(s1, host, {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x06});
  EXPECT_EQ(host.receive(), kGainAck);
  EXPECT_EQ(s1.gainIn.load(), -6);
  EXPECT_EQ(s1.gainOut.load(), 6);

  deliver(s1, host, {0x61, 0x00, 0x02, 0x00, 0x4B, 0x10});  // one gain byte only: ignored
  EXPECT_FALSE(host.receive(50ms));
  EXPECT_EQ(s1.gainIn.load(), -6);
  EXPECT_EQ(s1.gainOut.load(), 6);

  deliver(s1, host, {0x61, 0x00, 0x04, 0x00, 0x4B, 0x80, 0x7F, 0x55});
  EXPECT_EQ(host.receive(), kGainAck);
  EXPECT_EQ(s1.gainIn.load(), -128);
  EXPECT_EQ(s1.gainOut.load(), 127);
  EXPECT_EQ(s2.gainIn.load(), 0);  // other servers keep theirs

  EXPECT_EQ(chipReceived(), bytes{});  // the chip's own gains never change
  EXPECT_FALSE(host.receive(50ms));
}

// A reset or a soft reset from a host would take down every channel of the shared chip; the
// host's own channel is reset instead, and the others keep what their hosts set.
TEST_F(hostBench, ResetStaysOnTheHostsChannel) {
  const bytes resets[] = {{0x61, 0x00, 0x01, 0x00, 0x33},
                          {0x61, 0x00, 0x07, 0x00, 0x34, 5, 0, 0, 7, 0, 0},
                          {0x61, 0x00, 0x01, 0x00, 0x34}};
  udpPeer host("127.0.0.1"), other("127.0.0.2");
  for (const bytes& reset : resets) {
    SCOPED_TRACE(::testing::PrintToString(reset));
    deliver(s2, host, ratePacket(17));
    deliver(s2, host, {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x06});
    deliver(s3, other, ratePacket(17));
    deliver(s3, other, {0x61, 0x00, 0x03, 0x00, 0x4B, 0x03, 0x04});
    while (host.receive(20ms) || other.receive(20ms)) {
    }
    chipReceived();

    deliver(s2, host, reset);
    EXPECT_EQ(host.receive(), kReady);
    EXPECT_EQ(chipReceived(), initPacket(kChannel1, kDefaultRate));
    EXPECT_EQ(s2.gainIn.load(), 0);
    EXPECT_EQ(s2.gainOut.load(), 0);
    EXPECT_EQ(s3.gainIn.load(), 3);
    EXPECT_EQ(s3.gainOut.load(), 4);
    {
      std::shared_lock lock(infoMu);
      EXPECT_EQ(info.ratep2, kDefaultRate);
      EXPECT_EQ(info.ratep3, kNewRate);
    }
    EXPECT_FALSE(other.receive(50ms));
  }
}

struct controlCase {
  const char* name;
  int server;  // 1..3
  bytes fromHost;
  bytes atChip;
};

TEST_F(hostBench, OtherControlPacketsGoToTheChipBehindTheChannelPreamble) {
  const bytes version = {0x61, 0x00, 0x01, 0x00, 0x31};
  const bytes pickChannel = {0x61, 0x00, 0x01, 0x00, 0x41};
  const bytes lengthy = {0x61, 0x00, 0x05, 0x00, 0x05, 0x00, 0x00, 0x0B, 0x03};
  const controlCase cases[] = {
      {"product ID on channel 0x42",
       3,
       {0x61, 0x00, 0x01, 0x00, 0x30},
       {0x61, 0x00, 0x01, 0x00, 0x42, 0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F,
        0x14, 0x61, 0x00, 0x01, 0x00, 0x42, 0x61, 0x00, 0x01, 0x00, 0x30}},
      {"version on channel 0x40", 1, version, concat({preamble(kChannel0), version})},
      {"its own channel field goes on", 2, pickChannel,
       concat({preamble(kChannel1), pickChannel})},
      {"another channel's field never reaches the chip", 1, pickChannel, {}},
      {"another channel behind a parity field",
       3,
       {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x40, 0x30},
       {}},
      {"longer packet passes unchanged", 2, lengthy, concat({preamble(kChannel1), lengthy})},
      {"packet mode behind a parity field",
       2,
       {0x61, 0x00, 0x09, 0x00, 0x3F, 0x00, 0x34, 5, 0, 0, 7, 0, 0},
       {}},
      {"packet mode behind its own channel field and a rate",
       1,
       {0x61, 0x00, 0x15, 0x00, 0x40, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x34, 5, 0, 0,
        7, 0, 0},
       {}},
      {"reset behind a parity field", 2, {0x61, 0x00, 0x03, 0x00, 0x3F, 0x00, 0x33}, {}},
      // A value byte is no field, so 0x34 or 0x40 there is harmless...
      {"0x34 as a value", 1, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x34},
       concat({preamble(kChannel0), {0x61, 0x00, 0x02, 0x00, 0x3F, 0x34}})},
      {"0x34 as the value of a rate index", 1, {0x61, 0x00, 0x03, 0x00, 0x09, 0x34, 0x00},
       concat({preamble(kChannel0), {0x61, 0x00, 0x03, 0x00, 0x09, 0x34, 0x00}})},
      {"another channel as a parity value", 3, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x41},
       concat({preamble(kChannel2), {0x61, 0x00, 0x02, 0x00, 0x3F, 0x41}})},
      // ...but behind a code of unknown length a value cannot be told from a field.
      {"reset behind an unknown code", 1, {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x33}, {}},
      {"unknown code with plain values", 1, {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x12},
       concat({preamble(kChannel0), {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x12}})},
      {"no first field", 1, {0x61, 0x00, 0x00, 0x00}, {}},
  };
  udpServer* servers[] = {&s1, &s2, &s3};
  udpPeer host("127.0.0.1");
  for (const controlCase& c : cases) {
    SCOPED_TRACE(c.name);
    deliver(*servers[c.server - 1], host, c.fromHost);
    EXPECT_EQ(chipReceived(), c.atChip);
    EXPECT_FALSE(host.receive(50ms)) << "the host got an answer from the daemon";
  }
}

}  // namespace
}  // namespace duskvale::testing
