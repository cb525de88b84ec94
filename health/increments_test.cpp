// The counters as the daemon's own wiring counts them (tests/support/rig.h): host traffic,
// refused senders, answers with and without a client, the round trip, the chip's write errors,
// lost-port drops, resets and recoveries, and the kernel's drops on a real socket.
#include "health/counters.h"

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/pty.h"
#include "tests/support/process.h"
#include "tests/support/rig.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const bytes kHostSpeech = packetOf(kHostSpeechPacketSize, kTypeSpeech);
const bytes kHostChannelData = {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC};
const bytes kProductId = {0x61, 0x00, 0x01, 0x00, 0x30};  // control: forwarded, not data

// The chip's data packet for channel `ch`: what it answers a host's speech with.
bytes chipAnswer(uint8_t ch) {
  bytes p = packetOf(16, kTypeChannel);
  p[4] = ch;
  return p;
}

// The counters start at zero for every test and are left at zero after it.
class incrementsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetCounters(); }
  void TearDown() override { resetCounters(); }

  static channelFigures of(uint8_t ch) { return readCounters().channels[ch - kChannel0]; }
};

TEST_F(incrementsTest, HostTrafficIsCountedOnItsOwnChannel) {
  rig r;
  r.fromHost(1, kHostSpeech);
  r.fromHost(1, {});  // taken in, nothing in it to send on
  r.fromHost(1, kProductId);
  r.fromHost(1, concat({kHostChannelData, kHostSpeech}));  // two data packets, one datagram
  const channelFigures c = of(kChannel0);
  EXPECT_EQ(c.datagramsIn, 4u);
  EXPECT_EQ(c.packetsToChip, 3u);
  EXPECT_EQ(c.refusedSenders, 0u);
  EXPECT_EQ(c.droppedAtLimit, 0u);
  for (uint8_t other : {kChannel1, kChannel2}) {
    EXPECT_EQ(of(other).datagramsIn, 0u);
    EXPECT_EQ(of(other).packetsToChip, 0u);
  }
}

TEST_F(incrementsTest, RefusedSendersAreCountedAndGoNoFurther) {
  rig r;
  {
    writerLock lock(infoMu);
    info.allowedIPs = {addressOf("127.0.0.1")};
  }
  r.fromHost(2, kHostSpeech, "127.0.0.2:40002");
  r.fromHost(2, kHostSpeech, "[::1]:40002");
  EXPECT_EQ(of(kChannel1).datagramsIn, 2u);
  EXPECT_EQ(of(kChannel1).refusedSenders, 2u);
  EXPECT_EQ(of(kChannel1).packetsToChip, 0u);
  EXPECT_EQ(r.toChip(), bytes{});

  r.fromHost(2, kHostSpeech, "127.0.0.1:40009");  // the allowed address, any port
  EXPECT_EQ(of(kChannel1).datagramsIn, 3u);
  EXPECT_EQ(of(kChannel1).refusedSenders, 2u);
  EXPECT_EQ(of(kChannel1).packetsToChip, 1u);
}

TEST_F(incrementsTest, AnswersWithoutAClientAreCountedAsDropped) {
  rig r;
  r.fromChip(chipAnswer(kChannel1));  // no host has spoken to udpServer2 yet
  EXPECT_EQ(of(kChannel1).answersWithoutClient, 1u);
  EXPECT_EQ(of(kChannel1).answersToHost, 0u);
  EXPECT_EQ(r.toHost(2), std::nullopt);

  r.fromHost(2, {});  // now it has a client
  r.fromChip(chipAnswer(kChannel1));
  // The daemon's own answer to a host's gain packet goes the same way.
  r.fromHost(2, {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00});
  EXPECT_EQ(of(kChannel1).answersWithoutClient, 1u);
  EXPECT_EQ(of(kChannel1).answersToHost, 2u);
  EXPECT_EQ(of(kChannel0).answersToHost + of(kChannel2).answersToHost, 0u);
}

TEST_F(incrementsTest, RoundTripIsMeasuredWhenTheChipAnswersOnTheSameChannel) {
  rig r;
  r.fromHost(3, kHostSpeech);
  r.fromChip(chipAnswer(kChannel2));
  channelFigures c = of(kChannel2);
  EXPECT_EQ(c.roundTrips, 1u);
  ASSERT_TRUE(c.roundTripP50.has_value());
  ASSERT_TRUE(c.roundTripP99.has_value());
  EXPECT_LT(*c.roundTripP99, std::chrono::microseconds(std::chrono::seconds(2)));
  EXPECT_EQ(c.answersToHost, 1u);

  // An answer on another channel, or on none, is not this channel's.
  r.fromHost(3, kHostSpeech);
  r.fromChip(chipAnswer(kChannel1));
  r.fromChip(chipAnswer(0x43));
  EXPECT_EQ(of(kChannel1).roundTrips, 0u);
  EXPECT_EQ(of(kChannel2).roundTrips, 1u);
  r.fromChip(chipAnswer(kChannel2));  // the second write's answer
  EXPECT_EQ(of(kChannel2).roundTrips, 2u);
  // An answer no write is waiting for measures nothing.
  r.fromChip(chipAnswer(kChannel2));
  EXPECT_EQ(of(kChannel2).roundTrips, 2u);
  EXPECT_EQ(of(kChannel2).answersToHost, 3u);
}

TEST_F(incrementsTest, FailedWritesAreCountedAsWriteErrors) {
  ptyPair pty;
  rig r(rigOptions().realPort(pty.slavePath()));
  pty.closeMaster();  // the device goes away: writes fail with EIO
  CaptureStdout();
  r.fromHost(1, kHostChannelData);
  r.serial().write(kProductId);
  EXPECT_EQ(GetCapturedStdout(),
            "Error in writing to serial: input/output error\n"
            "Error in writing to serial: input/output error\n");
  EXPECT_EQ(readCounters().chip.writeErrors, 2u);
  EXPECT_EQ(readCounters().chip.droppedWhileLost, 0u);
}

TEST_F(incrementsTest, PacketsWhileThePortIsLostAreCountedAsDropped) {
  rig r;
  r.chip().hangUp();
  CaptureStdout();
  r.readStep();  // the reader finds the line hung up: the port is lost
  EXPECT_EQ(GetCapturedStdout(), "Serial port lost: Port has been closed\n");
  r.fromHost(1, kHostSpeech);
  r.fromHost(2, kProductId);  // a preamble and the packet: the host lost one packet
  const healthFigures f = readCounters();
  EXPECT_EQ(f.chip.droppedWhileLost, 2u);
  EXPECT_EQ(f.chip.writeErrors, 0u);
  EXPECT_EQ(f.channels[0].packetsToChip, 1u);  // handed to the serial link all the same
}

// The chip watch's story of a hung chip (device/chip_watch.h): reset, ready, rediscovered;
// then a chip that restarts by itself and is brought back without a reset.
TEST_F(incrementsTest, ChipResetsAndRecoveriesAreCounted) {
  const bytes productId = {0x61, 0x00, 0x06, 0x00, 0x30, 'A', 'M', 'B', 'E', 0x00};
  const bytes version = {0x61, 0x00, 0x04, 0x00, 0x31, 'V', '1', 0x00};
  const bytes ready = {0x61, 0x00, 0x01, 0x00, 0x39};
  rig r;
  auto now = std::chrono::steady_clock::time_point(1000s);
  r.control().setClock([&] { return now; });
  auto after = [&](std::chrono::milliseconds d) {  // the reader's steps, 100 ms apart
    for (auto left = d; left > 0ms; left -= 100ms) {
      now += 100ms;
      r.control().watchStep(now);
    }
  };
  // The chip's figures at each turn of the story, checked once the console is ours again.
  std::vector<chipFigures> seen;
  auto look = [&] { seen.push_back(readCounters().chip); };

  CaptureStdout();  // the watch's console lines
  r.control().writeDiscoverySequence();
  r.control().watchStep(now);
  r.fromChip(concat({productId, version}));
  r.fromChip(ready);  // the answer to the packet-mode command
  after(100ms);
  look();  // found at start: nothing recovered

  r.fromHost(1, kHostSpeech);  // never answered: probed, then reset
  r.control().watchStep(now);
  after(1000ms);
  look();
  r.fromChip(ready);
  after(200ms);
  r.fromChip(concat({productId, version}));
  look();
  r.fromChip(ready);  // the answer to the packet-mode command that restores it
  after(100ms);

  r.fromChip(ready);  // restarted by itself
  r.fromChip(concat({productId, version}));
  look();
  const std::string said = GetCapturedStdout();

  ASSERT_EQ(seen.size(), 4u);
  const uint64_t resets[] = {0, 1, 1, 1}, recoveries[] = {0, 0, 1, 2};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE("look " + std::to_string(i));
    EXPECT_EQ(seen[i].resets, resets[i]);
    EXPECT_EQ(seen[i].recoveries, recoveries[i]);
  }
  EXPECT_NE(said.find("Chip stopped answering"), std::string::npos) << said;
  EXPECT_NE(said.find("Chip restarted by itself"), std::string::npos) << said;
}

// How many bytes a socket's receive buffer takes by default.
size_t defaultReceiveBuffer() {
  std::ifstream in("/proc/sys/net/core/rmem_default");
  size_t bytes = 0;
  in >> bytes;
  return bytes > 0 ? bytes : 212992;
}

// A host floods udpServer1's real socket while nothing reads it, so the kernel drops what its
// receive buffer cannot hold. Each datagram carries the kernel's drop count as it stood when
// the datagram was queued, so the count shows with the first datagram queued after the drops:
// a marker sent once the server has read some, from a sender the allow list refuses, so the
// test can tell when the server has taken it. Flood datagrams the kernel had not yet put in
// the buffer may take the room a marker was meant to have, so another marker follows every
// few datagrams read until one arrives.
TEST_F(incrementsTest, KernelDropsAreReadFromTheRealSocket) {
  if (underEmulation()) GTEST_SKIP() << "the emulator passes no SO_RXQ_OVFL count on";
  rig r(rigOptions().realSockets());
  {
    writerLock lock(infoMu);
    info.allowedIPs = {addressOf("127.0.0.1")};
  }
  const uint16_t port = r.server(1).localPort();
  constexpr size_t kDatagram = 1000;  // bytes
  constexpr size_t kMarkerEvery = 16;  // datagrams read
  // Several times what the buffer holds (each datagram takes more than its bytes in it).
  const size_t flood = std::min<size_t>(defaultReceiveBuffer() / 250 + 200, 50000);
  udpPeer host("127.0.0.1"), marker("127.0.0.2");
  for (size_t i = 0; i < flood; ++i) host.sendTo(port, bytes(kDatagram, 0x00));

  // Should no marker ever come, a stop wakes the receive and ends the loop.
  std::atomic<bool> markerTaken{false};
  std::thread guard([&] {
    for (int i = 0; i < 300 && !markerTaken.load(); ++i) std::this_thread::sleep_for(100ms);
    if (!markerTaken.load()) r.server(1).stop();
  });
  size_t markers = 0;
  for (size_t read = 0; of(kChannel0).refusedSenders == 0 && read <= flood + markers; ++read) {
    if (read % kMarkerEvery == kMarkerEvery / 2) {
      marker.sendTo(port, {0x00});
      ++markers;
    }
    r.receiveOne(1);
  }
  markerTaken.store(true);
  guard.join();

  const channelFigures c = of(kChannel0);
  ASSERT_EQ(c.refusedSenders, 1u) << "no marker reached the server";
  EXPECT_GT(c.droppedAtLimit, 0u);
  // Every datagram sent was either taken in, dropped or is still waiting; none counted twice.
  EXPECT_LE(c.datagramsIn + c.droppedAtLimit, flood + markers);
}

}  // namespace
}  // namespace duskvale::testing
