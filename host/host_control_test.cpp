// Host control: what the daemon keeps, answers, drops and forwards of each control packet a
// host sends. The rules of forwarding run on recording links, where a unit written to the chip
// shows whole; what depends on the wiring (the order of answer and initialisation, senders,
// gains kept per server) runs on the rig.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/udp_server.h"
#include "host/udp_server_test_hooks.h"
#include "tests/support/links.h"
#include "tests/support/rig.h"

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

rateSlot slotOf(uint8_t ch) {
  readerLock lock(infoMu);
  return *rateSlotOf(info, ch);
}

struct rateCase {
  size_t size;
  rateSlot stored;
};

TEST(hostControlTest, RateParametersAreStoredAcknowledgedAndApplied) {
  const rateCase cases[] = {{17, kNewRate}, {20, kNewRate}, {16, kDefaultRate}, {5, kDefaultRate}};
  for (const rateCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "-byte rate packet");
    rig r;
    r.fromHost(2, ratePacket(c.size));
    EXPECT_EQ(r.toHost(2), kRateAck);
    EXPECT_EQ(r.toChip(), initPacket(kChannel1, c.stored));
    EXPECT_EQ(slotOf(kChannel1), c.stored);
    EXPECT_EQ(slotOf(kChannel0), kDefaultRate);
    EXPECT_EQ(slotOf(kChannel2), kDefaultRate);
  }
}

// Rate parameters behind the host's channel field go to the chip with it, and are kept as the
// channel's rate all the same.
TEST(hostControlTest, RateParametersBehindAChannelFieldAreKeptToo) {
  rig r;
  bytes p = {0x61, 0x00, 0x0E, 0x00, 0x40, 0x0A};
  p.insert(p.end(), kNewRate.begin(), kNewRate.end());
  r.fromHost(3, p);
  p[4] = kChannel2;
  EXPECT_EQ(r.toChip(), concat({preamble(kChannel2), p}));
  EXPECT_EQ(slotOf(kChannel2), kNewRate);
  EXPECT_EQ(slotOf(kChannel0), kDefaultRate);
  EXPECT_FALSE(r.toHost(3));  // the chip answers it
}

TEST(hostControlTest, StoredRateOutlivesTheHostThatSetIt) {
  rig r;
  r.fromHost(3, ratePacket(17), "127.0.0.1:40001");
  r.toChip();
  r.fromHost(3, ratePacket(5), "127.0.0.2:40002");  // too short to carry a rate: re-applies it
  EXPECT_EQ(r.sentBy(3), (datagram{"127.0.0.1:40001", kRateAck}));
  EXPECT_EQ(r.sentBy(3), (datagram{"127.0.0.2:40002", kRateAck}));
  EXPECT_EQ(r.toChip(), initPacket(kChannel2, kNewRate));
}

// The chip's answer to channel `ch`'s initialisation: each field with `status` as the chip
// gives it, the rate field with `rateStatus`.
bytes initAnswer(uint8_t ch, uint8_t rateStatus) {
  return {0x61, 0x00, 0x10, 0x00, ch,   0x05, 0x00, 0x06,       0x00, 0x32,
          0x00, 0x0A, rateStatus, 0x16, 0x00, 0x16, 0x00, 0x4B, 0x00, 0x0B};
}

// Server 2's rate packet written on a thread of its own, as its server thread would, and the
// chip's answer given by the reader once the initialisation has reached the chip: the host
// waits for the chip's verdict, which goes to it alone.
TEST(hostControlTest, HostIsAnsweredWithTheChipsVerdictOnTheRate) {
  for (uint8_t status : {uint8_t{0x00}, uint8_t{0x01}}) {
    SCOPED_TRACE(int(status));
    rig r;
    // The test's thread plays the reader; a loaded machine must not make it late.
    udpServer::testHooks::setRateVerdictWait(r.server(2), std::chrono::seconds(10));
    std::thread host([&] { r.fromHost(2, ratePacket(17)); });
    bytes atChip;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (atChip.size() < 37 && std::chrono::steady_clock::now() < until) {
      const bytes more = r.toChip();
      atChip.insert(atChip.end(), more.begin(), more.end());
      std::this_thread::yield();
    }
    r.fromChip(initAnswer(kChannel1, status));
    host.join();
    EXPECT_EQ(atChip, initPacket(kChannel1, kNewRate));
    EXPECT_EQ(r.toHost(2), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, status}));
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "server " << n;
  }
}

// A verdict that comes after the wait is consumed: the host was answered already. The
// channel's next request is answered as usual.
TEST(hostControlTest, ALateVerdictReachesNoHost) {
  rig r;
  r.fromHost(2, ratePacket(17));  // no reader runs meanwhile: the wait runs out
  EXPECT_EQ(r.toHost(2), kRateAck);
  EXPECT_EQ(r.toChip(), initPacket(kChannel1, kNewRate));
  r.fromChip(initAnswer(kChannel1, 0x01));
  for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "server " << n;

  const bytes version = {0x61, 0x00, 0x01, 0x00, 0x31};
  r.fromHost(2, version);
  r.toChip();
  const bytes answer = {0x61, 0x00, 0x03, 0x00, 0x31, 0x56, 0x00};
  r.fromChip(concat({{0x61, 0x00, 0x01, 0x00, 0x41}, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00},
                     {0x61, 0x00, 0x01, 0x00, 0x41}, answer}));
  EXPECT_EQ(r.toHost(2), answer);
}

const bytes kGainAck = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
const bytes kReady = {0x61, 0x00, 0x01, 0x00, 0x39};

TEST(hostControlTest, GainPacketSetsBothGainsAndIsAnsweredLikeAChip) {
  rig r;
  r.fromHost(1, {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x06});
  EXPECT_EQ(r.toHost(1), kGainAck);
  EXPECT_EQ(r.server(1).gainIn(), -6);
  EXPECT_EQ(r.server(1).gainOut(), 6);

  r.fromHost(1, {0x61, 0x00, 0x02, 0x00, 0x4B, 0x10});  // one gain byte only: ignored
  EXPECT_FALSE(r.toHost(1));
  EXPECT_EQ(r.server(1).gainIn(), -6);
  EXPECT_EQ(r.server(1).gainOut(), 6);

  r.fromHost(1, {0x61, 0x00, 0x04, 0x00, 0x4B, 0x80, 0x7F, 0x55});
  EXPECT_EQ(r.toHost(1), kGainAck);
  EXPECT_EQ(r.server(1).gainIn(), -128);
  EXPECT_EQ(r.server(1).gainOut(), 127);
  EXPECT_EQ(r.server(2).gainIn(), 0);  // other servers keep theirs

  EXPECT_EQ(r.toChip(), bytes{});  // the chip's own gains never change
  EXPECT_FALSE(r.toHost(1));
}

// A reset or a soft reset from a host would take down every channel of the shared chip; the
// host's own channel is reset instead, and the others keep what their hosts set.
TEST(hostControlTest, ResetStaysOnTheHostsChannel) {
  const bytes resets[] = {{0x61, 0x00, 0x01, 0x00, 0x33},
                          {0x61, 0x00, 0x07, 0x00, 0x34, 5, 0, 0, 7, 0, 0},
                          {0x61, 0x00, 0x01, 0x00, 0x34}};
  for (const bytes& reset : resets) {
    SCOPED_TRACE(::testing::PrintToString(reset));
    rig r;
    r.fromHost(2, ratePacket(17));
    r.fromHost(2, {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x06});
    r.fromHost(3, ratePacket(17));
    r.fromHost(3, {0x61, 0x00, 0x03, 0x00, 0x4B, 0x03, 0x04});
    while (r.toHost(2) || r.toHost(3)) {
    }
    r.toChip();

    r.fromHost(2, reset);
    EXPECT_EQ(r.toHost(2), kReady);
    EXPECT_EQ(r.toChip(), initPacket(kChannel1, kDefaultRate));
    EXPECT_EQ(r.server(2).gainIn(), 0);
    EXPECT_EQ(r.server(2).gainOut(), 0);
    EXPECT_EQ(r.server(3).gainIn(), 3);
    EXPECT_EQ(r.server(3).gainOut(), 4);
    EXPECT_EQ(slotOf(kChannel2), kNewRate);
    EXPECT_EQ(slotOf(kChannel1), kDefaultRate);
    EXPECT_FALSE(r.toHost(2));
    EXPECT_FALSE(r.toHost(3));
  }
}

struct controlCase {
  const char* name;
  int server;  // 1..3
  bytes fromHost;
  bytes atChip;
};

// One channel's server on recording links, never listening: handleControl is the whole story.
class hostControlRules {
 public:
  explicit hostControlRules(int n)
      : server_("udpServer" + std::to_string(n), static_cast<uint8_t>(kChannel0 + n - 1), 0, chip_,
                conv_, hosts_) {}
  // What reached the chip for `p`: the packets of the one unit written, end to end, after
  // checking that the unit was written for this server's channel.
  bytes forward(const bytes& p) {
    server_.handleControl(packet(p));
    EXPECT_FALSE(hosts_.take().has_value()) << "the host got an answer from the daemon";
    std::optional<unit> u = chip_.take();
    EXPECT_FALSE(chip_.take().has_value()) << "more than one unit";
    if (!u) return {};
    EXPECT_EQ(u->from, server_.channel);
    bytes all;
    for (const bytes& q : u->packets) all.insert(all.end(), q.begin(), q.end());
    return all;
  }

 private:
  recordingChip chip_;
  recordingHosts hosts_;
  ambeConversion conv_{chip_, hosts_};
  udpServer server_;
};

struct verdictCase {
  const char* name;
  std::optional<bytes> chipAnswer;  // none: not in time
  bytes toHost;
};

TEST(hostControlTest, RateAnswerCarriesTheChipsStatusForTheRateField) {
  const verdictCase cases[] = {
      {"taken", initAnswer(kChannel2, 0x00), {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}},
      {"refused", initAnswer(kChannel2, 0x01), {0x61, 0x00, 0x02, 0x00, 0x0A, 0x01}},
      {"any other status goes as it is", initAnswer(kChannel2, 0x7E),
       {0x61, 0x00, 0x02, 0x00, 0x0A, 0x7E}},
      {"other fields refused, the rate taken",
       bytes{0x61, 0x00, 0x07, 0x00, 0x42, 0x05, 0x03, 0x06, 0x03, 0x0A, 0x00},
       {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}},
      {"not in time", std::nullopt, {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}},
      {"an answer without a rate field",
       bytes{0x61, 0x00, 0x05, 0x00, 0x42, 0x05, 0x01, 0x06, 0x01},
       {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}},
      {"an answer cut off after the rate field's code",
       bytes{0x61, 0x00, 0x03, 0x00, 0x42, 0x0A},
       {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}},
  };
  for (const verdictCase& c : cases) {
    SCOPED_TRACE(c.name);
    recordingChip chip;
    recordingHosts hosts;
    ambeConversion conv(chip, hosts);
    udpServer server("udpServer3", kChannel2, 0, chip, conv, hosts);
    if (c.chipAnswer) chip.answerWith(*c.chipAnswer);
    server.handleControl(packet(ratePacket(17)));
    EXPECT_EQ(chip.take(), (unit{kChannel2, {initPacket(kChannel2, kNewRate)}}));
    EXPECT_EQ(hosts.take(), (sent{kChannel2, c.toHost}));
    EXPECT_FALSE(hosts.take());
    EXPECT_FALSE(chip.take());
  }
}

TEST(hostControlTest, OtherControlPacketsGoToTheChipBehindTheChannelPreamble) {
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
      // To a host its own channel is 0x40, whatever its port; 0x41 and 0x42 name channels its
      // own chip does not have.
      {"its own channel field names its chip channel", 2, {0x61, 0x00, 0x01, 0x00, 0x40},
       concat({preamble(kChannel1), pickChannel})},
      {"its own channel field on the first port", 1, {0x61, 0x00, 0x01, 0x00, 0x40},
       concat({preamble(kChannel0), {0x61, 0x00, 0x01, 0x00, 0x40}})},
      {"its own channel, then the product ID", 3, {0x61, 0x00, 0x02, 0x00, 0x40, 0x30},
       concat({preamble(kChannel2), {0x61, 0x00, 0x02, 0x00, 0x42, 0x30}})},
      {"its own channel behind a parity field", 3,
       {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x40, 0x30},
       concat({preamble(kChannel2), {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x42, 0x30}})},
      {"a channel its chip lacks never reaches the chip", 1, pickChannel, {}},
      {"nor on the port of that channel", 2, pickChannel, {}},
      {"a channel its chip lacks behind a parity field",
       3,
       {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x41, 0x30},
       {}},
      {"parity on, which would be every channel's", 2, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x01}, {}},
      {"parity off goes on", 2, {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00},
       concat({preamble(kChannel1), {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00}})},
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
      {"0x34 as a value", 1, {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x34},
       concat({preamble(kChannel0), {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x34}})},
      {"0x34 as the value of a rate index", 1, {0x61, 0x00, 0x03, 0x00, 0x09, 0x34, 0x00},
       concat({preamble(kChannel0), {0x61, 0x00, 0x03, 0x00, 0x09, 0x34, 0x00}})},
      {"another channel as a rate index value", 3, {0x61, 0x00, 0x02, 0x00, 0x09, 0x41},
       concat({preamble(kChannel2), {0x61, 0x00, 0x02, 0x00, 0x09, 0x41}})},
      // ...but behind a code of unknown length a value cannot be told from a field.
      {"reset behind an unknown code", 1, {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x33}, {}},
      {"unknown code with plain values", 1, {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x12},
       concat({preamble(kChannel0), {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x12}})},
      {"its own channel behind an unknown code", 2, {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x40},
       concat({preamble(kChannel1), {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x41}})},
      {"a channel its chip lacks behind an unknown code", 2,
       {0x61, 0x00, 0x03, 0x00, 0x77, 0x00, 0x41}, {}},
      {"no first field", 1, {0x61, 0x00, 0x00, 0x00}, {}},
  };
  for (const controlCase& c : cases) {
    SCOPED_TRACE(c.name);
    hostControlRules rules(c.server);
    EXPECT_EQ(rules.forward(c.fromHost), c.atChip);
  }
}

}  // namespace
}  // namespace duskvale::testing
