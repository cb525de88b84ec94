#include "host/udp_server.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "host/test_bench.h"

namespace duskvale::testing {
namespace {

const bytes kProductId = {0x61, 0x00, 0x01, 0x00, 0x30};  // a control packet that is forwarded

struct streamCase {
  const char* name;
  std::vector<bytes> datagrams;  // from one host to udpServer1, in order
  bytes atChip;                  // everything the chip receives from them
};

std::vector<streamCase> streamCases() {
  const bytes forwarded = concat({preamble(kChannel0), kProductId});
  bytes longest = packetOf(330, kTypeChannel);  // length field 326
  bytes longestAtChip = longest;
  longestAtChip.insert(longestAtChip.begin() + 4, kChannel0);
  longestAtChip[1] = 0x01;
  longestAtChip[2] = 0x47;
  return {
      {"one packet", {kProductId}, forwarded},
      {"two packets in one datagram", {repeated(kProductId, 2)}, repeated(forwarded, 2)},
      {"packet split after its second byte", {{0x61, 0x00}, {0x01, 0x00, 0x30}}, forwarded},
      {"lone start byte is not parsed", {{0x61}, {0x00, 0x01, 0x00, 0x30}}, {}},
      {"one stray byte shifts the packet", {concat({{0x00}, kProductId})}, {}},
      {"an odd stray datagram does not shift the next",
       {{0x01, 0x02, 0x03}, kProductId},
       forwarded},
      {"header-only channel packet", {{0x61, 0x00, 0x00, 0x01}}, {0x61, 0x00, 0x01, 0x01, 0x40}},
      {"channel data",
       {{0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}},
       {0x61, 0x00, 0x04, 0x01, 0x40, 0xAA, 0xBB, 0xCC}},
      {"length 326 completes", {longest}, longestAtChip},
      {"unknown type dropped, next packet kept",
       {concat({{0x61, 0x00, 0x01, 0x05, 0x30}, kProductId})},
       forwarded},
      {"empty datagram", {{}}, {}},
  };
}

TEST_F(hostBench, ReassemblesTheHostStreamIntoPackets) {
  for (const streamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    udpServer s("udpServer1", kChannel0, 0, info.ratep1);
    s.link(serial, conv);
    ASSERT_FALSE(s.listen());
    udpPeer host("127.0.0.1");
    for (const bytes& d : c.datagrams) deliver(s, host, d);
    EXPECT_EQ(chipReceived(), c.atChip);
  }
}

// A host that once sent a datagram of three stray bytes between its speech packets: every
// speech packet after it, each in its own datagram, still reaches the chip.
TEST_F(hostBench, AStrayDatagramDoesNotDeafenTheChannel) {
  udpPeer host("127.0.0.1");
  const bytes speech = packetOf(kHostSpeechPacketSize, kTypeSpeech);
  bytes atChip = speech;
  atChip.insert(atChip.begin() + 4, kChannel0);
  atChip[2] = 0x43;
  for (int i = 0; i < 6; ++i) deliver(s1, host, speech);
  EXPECT_EQ(chipReceived(), repeated(atChip, 6));
  deliver(s1, host, {0x01, 0x02, 0x03});
  for (int i = 0; i < 12; ++i) deliver(s1, host, speech);
  EXPECT_EQ(chipReceived(), repeated(atChip, 12));
}

TEST_F(hostBench, StepsOneByteAtATime) {
  // Driven byte by byte, with no datagram in between, the reassembler behaves the same.
  for (uint8_t b : concat({{0x00, 0x00}, kProductId, {0x61, 0x00, 0x00, 0x01}})) {
    s1.ambeConverterByte(b);
  }
  EXPECT_EQ(chipReceived(),
            concat({preamble(kChannel0), kProductId, {0x61, 0x00, 0x01, 0x01, 0x40}}));
}

TEST_F(hostBench, ReassemblyStateBelongsToTheServerNotTheSender) {
  udpPeer a("127.0.0.1"), b("127.0.0.2");
  deliver(s1, a, {0x61, 0x00});
  deliver(s1, b, {0x01, 0x00, 0x30});
  EXPECT_EQ(chipReceived(), concat({preamble(kChannel0), kProductId}));
}

TEST_F(hostBench, LastSenderIsTheClient) {
  udpPeer a("127.0.0.1"), b("127.0.0.2"), v6("::1");
  conv.toHost({0x61, 0x00, 0x02, 0x01, 0x40, 0xAA});  // no client yet: dropped
  deliver(s1, a, {});  // an empty datagram is enough to become the client
  conv.toHost({0x61, 0x00, 0x02, 0x01, 0x40, 0xAA});
  EXPECT_EQ(a.receive(), bytes({0x61, 0x00, 0x01, 0x01, 0xAA}));

  deliver(s1, b, {0x61});
  s1.SendTo(bytes{1, 2, 3});
  EXPECT_EQ(b.receive(), bytes({1, 2, 3}));

  deliver(s1, v6, {});
  s1.SendTo(bytes{4, 5});
  EXPECT_EQ(v6.receive(), bytes({4, 5}));
  EXPECT_FALSE(a.receive(100ms)) << "the first client got a packet meant for later ones";
  EXPECT_FALSE(b.receive(100ms));
}

TEST_F(hostBench, SendToWithoutClientSendsAndLogsNothing) {
  debugLog log;
  setInfo([](infoState& i) { i.debug = true; });
  s1.SendTo(kProductId);
  udpServer unbound("udpServer2", kChannel1, 0, info.ratep2);  // never listens: no socket
  unbound.SendTo(kProductId);
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(hostBench, WritesDebugLinesForDatagramsInAndPacketsOut) {
  debugLog log;
  setInfo([](infoState& i) { i.debug = true; });
  udpPeer host("127.0.0.1");
  deliver(s1, host, kProductId);
  deliver(s1, host, {});
  s1.SendTo(bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00});
  EXPECT_EQ(log.messages(), std::vector<std::string>({
                                "From udpServer1    :61 00 01 00 30 ",
                                "From udpServer1    :",
                                "To host udpServer1 :61 00 02 00 0A 00 ",
                            }));

  setInfo([](infoState& i) { i.debug = false; });
  debugLog quiet;
  deliver(s1, host, kProductId);
  s1.SendTo(kProductId);
  EXPECT_TRUE(quiet.messages().empty());
}

struct allowCase {
  const char* allowed;  // the one address on the list
  const char* sender;
  bool accepted;
};

TEST_F(hostBench, AllowListComparesAddressesOnly) {
  const allowCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},   // reported by the socket as ::ffff:127.0.0.1
      {"127.0.0.1", "127.0.0.2", false},  // another IPv4 host
      {"127.0.0.1", "::1", false},        // another family
      {"::1", "::1", true},               // IPv6 as it is
      {"::1", "127.0.0.1", false},
  };
  for (const allowCase& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " with only " + c.allowed + " allowed");
    setInfo([](infoState& i) { i.debug = true; });
    {
      std::unique_lock lock(infoMu);
      info.allowedIPs = {addressOf(c.allowed)};
    }
    udpServer s("udpServer1", kChannel0, 0, info.ratep1);
    s.link(serial, conv);
    ASSERT_FALSE(s.listen());
    debugLog log;
    udpPeer sender(c.sender);
    deliver(s, sender, {});
    s.SendTo(bytes{9});
    EXPECT_EQ(sender.receive(c.accepted ? 5000ms : 100ms).has_value(), c.accepted);
    EXPECT_EQ(log.messages().size(), c.accepted ? 2u : 0u);
  }
}

TEST_F(hostBench, RefusedSenderLeavesClientAndReassemblyAlone) {
  setInfo([](infoState& i) {
    i.debug = true;
    i.allowedIPs = {addressOf("127.0.0.1")};
  });
  udpPeer client("127.0.0.1"), anotherPort("127.0.0.1"), stranger("127.0.0.2");
  deliver(s1, client, {0x00});
  debugLog log;
  deliver(s1, stranger, {0x61, 0x00});
  s1.SendTo(bytes{7});
  EXPECT_EQ(client.receive(), bytes{7});
  EXPECT_FALSE(stranger.receive(100ms));
  // Had the stranger's bytes been taken, these would complete a packet; as it is they are
  // dropped in pairs and leave the reassembler empty.
  deliver(s1, client, {0x01, 0x00, 0x30, 0x00});
  EXPECT_EQ(chipReceived(), bytes{});
  EXPECT_EQ(log.messages(), std::vector<std::string>(
                                {"To host udpServer1 :07 ", "From udpServer1    :01 00 30 00 "}));

  deliver(s1, anotherPort, kProductId);  // same address, other source port: accepted
  EXPECT_EQ(chipReceived(), concat({preamble(kChannel0), kProductId}));
  s1.SendTo(bytes{8});
  EXPECT_EQ(anotherPort.receive(), bytes{8});
}

struct listenCase {
  const char* name;
  int32_t port;  // -2 stands for the port s1 already holds
  std::string consoleTail;
  std::string error;
};

TEST_F(hostBench, FailedListenIsReportedAndEndsOnlyThatServer) {
  const std::string taken = std::to_string(s1.localPort());
  const listenCase cases[] = {
      {"port in use", -2, taken + ": address already in use", "address already in use"},
      {"port above 65535", 70000, "70000: invalid port 70000", "invalid port 70000"},
      {"negative port", -1, "-1: invalid port -1", "invalid port -1"},
  };
  for (const listenCase& c : cases) {
    SCOPED_TRACE(c.name);
    udpServer s("udpServer2", kChannel1, c.port == -2 ? s1.localPort() : c.port, info.ratep2);
    s.link(serial, conv);
    ::testing::internal::CaptureStdout();
    s.run();  // returns at once
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "udpServer2: cannot listen on UDP port " + c.consoleTail + "\n");
    ASSERT_TRUE(s.serverErr.peek().has_value());
    EXPECT_EQ(s.serverErr.peek()->text, c.error);
    EXPECT_EQ(s.localPort(), 0);
  }
  udpPeer host("127.0.0.1");  // the server that holds the port still serves
  deliver(s1, host, kProductId);
  EXPECT_EQ(chipReceived(), concat({preamble(kChannel0), kProductId}));
}

// `run` on a thread of its own, stopped and joined however the test ends.
class runningServer {
 public:
  explicit runningServer(udpServer& s) : s_(s), t_([&s] { s.run(); }) {
    while (s_.localPort() == 0 && !s_.serverErr.peek()) std::this_thread::sleep_for(1ms);
  }
  ~runningServer() {
    s_.stop();
    t_.join();
  }

 private:
  udpServer& s_;
  std::thread t_;
};

// The server's thread receives and writes to the chip while the serial reader's thread sends
// chip packets to the same server's client. Datagrams go out in small batches, each taken off
// the chip before the next, so no socket buffer overflows.
TEST_F(hostBench, RunServesWhileAnotherThreadSends) {
  constexpr int kBatches = 10, kBatch = 20, kPackets = kBatches * kBatch;
  udpServer s("udpServer1", kChannel0, 0, info.ratep1);
  s.link(serial, conv);
  conv.link(s, s2, s3, serial);
  runningServer server(s);

  udpPeer host("127.0.0.1");
  host.sendTo(s.localPort(), {0x61, 0x00, 0x00, 0x01});  // the host is the client once the
  ASSERT_EQ(chip.receive(5), bytes({0x61, 0x00, 0x01, 0x01, 0x40}));  // chip has this
  bytes sentToChip, atChip;
  std::thread hostSide([&] {
    for (int batch = 0; batch < kBatches; ++batch) {
      for (int i = 0; i < kBatch; ++i) {
        const auto b = static_cast<uint8_t>(batch * kBatch + i);
        host.sendTo(s.localPort(), {0x61, 0x00, 0x01, 0x01, b});
        sentToChip.insert(sentToChip.end(), {0x61, 0x00, 0x02, 0x01, 0x40, b});
      }
      bytes got = chip.receive(6 * kBatch);
      atChip.insert(atChip.end(), got.begin(), got.end());
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kPackets; ++i) {
      conv.toHost({0x61, 0x00, 0x02, 0x01, 0x40, static_cast<uint8_t>(i)});
      if (i % kBatch == kBatch - 1) std::this_thread::sleep_for(5ms);
    }
  });
  int fromChip = 0;
  for (auto got = host.receive(); got; got = fromChip < kPackets ? host.receive() : std::nullopt) {
    EXPECT_EQ(*got, bytes({0x61, 0x00, 0x01, 0x01, static_cast<uint8_t>(fromChip)}));
    ++fromChip;
  }
  reader.join();
  hostSide.join();
  EXPECT_EQ(fromChip, kPackets);
  EXPECT_EQ(atChip, sentToChip);
}

}  // namespace
}  // namespace duskvale::testing
