// A channel server's own rules on the rig's in-memory sockets: the host-side reassembler, who
// the client is, the debug lines and the allow list. The real socket is in udp_socket_test.cpp.
#include "host/udp_server.h"
#include "host/udp_server_test_hooks.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/debug_log.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

void setInfo(void (*change)(infoState&)) {
  writerLock lock(infoMu);
  change(info);
}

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

TEST(udpServerTest, ReassemblesTheHostStreamIntoPackets) {
  for (const streamCase& c : streamCases()) {
    SCOPED_TRACE(c.name);
    rig r;  // a fresh server: a fresh reassembler
    for (const bytes& d : c.datagrams) r.fromHost(1, d);
    EXPECT_EQ(r.toChip(), c.atChip);
  }
}

// A host that once sent a datagram of three stray bytes between its speech packets: every
// speech packet after it, each in its own datagram, still reaches the chip.
TEST(udpServerTest, AStrayDatagramDoesNotDeafenTheChannel) {
  rig r;
  const bytes speech = packetOf(kHostSpeechPacketSize, kTypeSpeech);
  bytes atChip = speech;
  atChip.insert(atChip.begin() + 4, kChannel0);
  atChip[2] = 0x43;
  for (int i = 0; i < 6; ++i) r.fromHost(1, speech);
  EXPECT_EQ(r.toChip(), repeated(atChip, 6));
  r.fromHost(1, {0x01, 0x02, 0x03});
  for (int i = 0; i < 12; ++i) r.fromHost(1, speech);
  EXPECT_EQ(r.toChip(), repeated(atChip, 12));
}

// A host that sent a gain packet one byte short, then a product-ID request: the request is
// answered by the chip, and the gain packet is not finished with the request's start byte
// (which would have set the output gain to +97 dB).
TEST(udpServerTest, APacketCutShortDoesNotSwallowTheNext) {
  rig r;
  debugLog log;
  setInfo([](infoState& i) { i.debug = true; });
  resetCounters();
  r.fromHost(1, {0x61, 0x00, 0x03, 0x00, 0x4B, 0x06});
  r.fromHost(1, kProductId);
  EXPECT_EQ(r.toChip(), concat({preamble(kChannel0), kProductId}));
  EXPECT_EQ(r.server(1).gainIn(), 0);
  EXPECT_EQ(r.server(1).gainOut(), 0);
  EXPECT_FALSE(r.sentBy(1));  // no gain confirmation: no gain packet was ever whole
  EXPECT_EQ(channelCounters(kChannel0).incompleteDropped.load(), 1u);
  EXPECT_EQ(channelCounters(kChannel0).staleDropped.load(), 0u);
  const std::vector<std::string> lines = log.messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Dropped udpServer1 from 127.0.0.1 port 40001 :incomplete: 61 00 03 00 4B "
                      "06 "),
            lines.end());
}

struct sendersCase {
  const char* name;
  std::vector<std::pair<std::string, bytes>> datagrams;  // sender, bytes, in order
  size_t forwarded;                                        // product-ID requests at the chip
};

// A partial packet belongs to the sender whose datagram began it: another sender's bytes never
// finish it, and two senders that split packets on one port both get through.
TEST(udpServerTest, APartialPacketIsFinishedByItsOwnSenderOnly) {
  const std::string a = "127.0.0.1:40001", aOtherPort = "127.0.0.1:40002", b = "[::1]:40001";
  const bytes head = {0x61, 0x00}, tail = {0x01, 0x00, 0x30};
  const sendersCase cases[] = {
      {"another sender's tail", {{a, head}, {b, tail}}, 0},
      {"the same address from another port is another sender", {{a, head}, {aOtherPort, tail}}, 0},
      {"own tail after another sender's datagram", {{a, head}, {b, {0x00, 0x00}}, {a, tail}}, 1},
      {"two senders interleaved", {{a, head}, {b, head}, {b, tail}, {a, tail}}, 2},
      {"another sender's whole packet between", {{a, head}, {b, kProductId}, {a, tail}}, 2},
  };
  for (const sendersCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    resetCounters();
    for (const auto& [sender, d] : c.datagrams) r.fromHost(1, d, sender);
    EXPECT_EQ(r.toChip(), repeated(concat({preamble(kChannel0), kProductId}), c.forwarded));
    EXPECT_EQ(channelCounters(kChannel0).incompleteDropped.load(), 0u);
  }
}

// The client and the partial packets tell senders apart by one rule: address, port and scope,
// not the flow label an IPv6 host may change from one datagram to the next. Both are fed the
// same two datagrams, a packet's head and its tail.
TEST(udpServerTest, TheClientAndThePartialPacketsAgreeOnTheSameSender) {
  struct pairCase {
    const char* name;
    std::string first, second;
    bool same;
  };
  const pairCase cases[] = {
      {"another flow label", "[2001:db8::1]:40001#1", "[2001:db8::1]:40001#2", true},
      {"another port", "[2001:db8::1]:40001", "[2001:db8::1]:40002", false},
      {"another address", "127.0.0.1:40001", "127.0.0.2:40001", false},
  };
  for (const pairCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    r.fromHost(1, {0x61, 0x00}, c.first);
    r.fromHost(1, {0x01, 0x00, 0x30}, c.second);
    EXPECT_EQ(r.toChip(), c.same ? concat({preamble(kChannel0), kProductId}) : bytes{});
    r.server(1).SendTo(bytes{7});
    EXPECT_EQ(r.sentBy(1), (datagram{peerText(peerAddress(c.second)), {7}}));
    // One sender: the partial packet is its own, and the answer goes where both went from.
    EXPECT_EQ(sameSender(peerAddress(c.first), peerAddress(c.second)), c.same);
  }
}

// A datagram that gives the chip nothing says why in the debug log, right after its "From"
// line, whatever the reason.
TEST(udpServerTest, EveryDatagramThatGoesNoFurtherSaysWhy) {
  struct dropCase {
    const char* name;
    std::vector<bytes> datagrams;  // the last one is the one whose lines are looked at
    std::string why;
  };
  const std::string from = "udpServer1 from 127.0.0.1 port 40001 :";
  const dropCase cases[] = {
      {"empty datagram", {{}}, "Dropped " + from + "empty datagram: "},
      {"a single byte", {{0x61}}, "Dropped " + from + "a single byte: 61 "},
      {"stray text",
       {{'h', 'e', 'l', 'l', 'o', '\n'}},
       "Dropped " + from + "6 bytes that make no packet"},
      {"wrong start byte",
       {{0x62, 0x00, 0x01, 0x00, 0x30}},
       "Dropped " + from + "4 bytes that make no packet"},
      {"a packet cut short with nothing after it",
       {{0x61, 0x00, 0x05, 0x00, 0x30}},
       "Held " + from + "a packet cut short, kept for the rest: 61 00 05 00 30 "},
      {"a gain packet without its gains",
       {{0x61, 0x00, 0x02, 0x00, 0x4B, 0x00}},
       "Dropped udpServer1 :too short for its field: 61 00 02 00 4B 00 "},
      {"a control packet without a field",
       {{0x61, 0x00, 0x00, 0x00}},
       "Dropped udpServer1 :too short for its field: 61 00 00 00 "},
      {"an unknown type",
       {{0x61, 0x00, 0x01, 0x05, 0x30}},
       "Dropped udpServer1 :unknown type: 61 00 01 05 30 "},
  };
  for (const dropCase& c : cases) {
    SCOPED_TRACE(c.name);
    rig r;
    setInfo([](infoState& i) { i.debug = true; });
    debugLog log;
    for (const bytes& d : c.datagrams) r.fromHost(1, d);
    const std::vector<std::string> got = log.messages();
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    EXPECT_TRUE(got[0].starts_with("From udpServer1 127.0.0.1 port 40001    :")) << got[0];
    EXPECT_EQ(got[1], c.why);
    EXPECT_EQ(r.toChip(), bytes{});
  }
  setInfo([](infoState& i) { i.debug = false; });
}

// More senders with partial packets than the server keeps: the partial that began first goes,
// counted, and every other sender's packet is finished.
TEST(udpServerTest, TooManySendersWithPartialPacketsDropTheOldest) {
  rig r;
  resetCounters();
  const size_t senders = senderReassembly::kSenders + 1;
  auto sender = [](size_t i) { return "127.0.0." + std::to_string(i + 1) + ":40001"; };
  for (size_t i = 0; i < senders; ++i) r.fromHost(1, {0x61, 0x00}, sender(i));
  for (size_t i = 0; i < senders; ++i) r.fromHost(1, {0x01, 0x00, 0x30}, sender(i));
  EXPECT_EQ(r.toChip(), repeated(concat({preamble(kChannel0), kProductId}), senders - 1));
  EXPECT_EQ(channelCounters(kChannel0).incompleteDropped.load(), 1u);
}

struct staleCase {
  std::chrono::milliseconds gap;  // between the head and the tail
  bool joined;
};

// A partial packet waits kStaleAfter for the rest and no longer; the tail that comes later is
// read afresh (and, being no packet, thrown away).
TEST(udpServerTest, APartialPacketOlderThanTheBoundIsDropped) {
  using namespace std::chrono_literals;
  const staleCase cases[] = {{0ms, true}, {senderReassembly::kStaleAfter, true},
                             {senderReassembly::kStaleAfter + 1ms, false}, {5s, false}};
  for (const staleCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.gap.count()) + " ms");
    rig r;
    debugLog log;
    setInfo([](infoState& i) { i.debug = true; });
    resetCounters();
    senderReassembly::clock::time_point now{};
    udpServer::testHooks::useClock(r.server(1), [&now] { return now; });
    r.fromHost(1, {0x61, 0x00, 0x01});
    now += c.gap;
    r.fromHost(1, {0x00, 0x30});
    EXPECT_EQ(r.toChip(), c.joined ? concat({preamble(kChannel0), kProductId}) : bytes{});
    EXPECT_EQ(channelCounters(kChannel0).staleDropped.load(), c.joined ? 0u : 1u);
    const std::vector<std::string> lines = log.messages();
    const bool logged =
        std::find(lines.begin(), lines.end(),
                  "Dropped udpServer1 from 127.0.0.1 port 40001 :stale: 61 00 01 ") !=
        lines.end();
    EXPECT_EQ(logged, !c.joined);
  }
}

// A host that sends its packets as one byte stream cut anywhere: a partial packet is always
// carried over, but each is dated from the datagram that began it, so a stream that lasts far
// longer than the bound loses nothing.
TEST(udpServerTest, AStreamCutAnywhereLosesNothingOverTime) {
  using namespace std::chrono_literals;
  rig r;
  resetCounters();
  senderReassembly::clock::time_point now{};
  udpServer::testHooks::useClock(r.server(1), [&now] { return now; });
  const bytes stream = repeated(kProductId, 40);
  for (size_t at = 0; at < stream.size(); at += 7) {
    const size_t n = std::min<size_t>(7, stream.size() - at);
    r.fromHost(1, bytes(stream.begin() + static_cast<long>(at),
                        stream.begin() + static_cast<long>(at + n)));
    now += 60ms;  // five datagrams, 300 ms, before the stream is between packets again
  }
  EXPECT_EQ(r.toChip(), repeated(concat({preamble(kChannel0), kProductId}), 40));
  EXPECT_EQ(channelCounters(kChannel0).staleDropped.load(), 0u);
  EXPECT_EQ(channelCounters(kChannel0).incompleteDropped.load(), 0u);
}

TEST(udpServerTest, LastSenderIsTheClient) {
  rig r;
  r.conv().toHost({0x61, 0x00, 0x02, 0x01, 0x40, 0xAA});  // no client yet: dropped
  EXPECT_FALSE(r.sentBy(1));
  r.fromHost(1, {}, "127.0.0.1:40001");  // an empty datagram is enough to become the client
  r.conv().toHost({0x61, 0x00, 0x02, 0x01, 0x40, 0xAA});
  EXPECT_EQ(r.sentBy(1), (datagram{"127.0.0.1:40001", {0x61, 0x00, 0x01, 0x01, 0xAA}}));

  r.fromHost(1, {0x61}, "127.0.0.2:40002");
  r.server(1).SendTo(bytes{1, 2, 3});
  EXPECT_EQ(r.sentBy(1), (datagram{"127.0.0.2:40002", {1, 2, 3}}));

  r.fromHost(1, {}, "[::1]:40003");
  r.server(1).SendTo(bytes{4, 5});
  EXPECT_EQ(r.sentBy(1), (datagram{"[::1]:40003", {4, 5}}));
  EXPECT_FALSE(r.sentBy(1));
}

// Without a client the packet goes nowhere, and the debug log says why; without a socket it
// goes nowhere either (a server that could not listen has no host to answer).
TEST(udpServerTest, SendToWithoutClientSendsNothingAndLogsTheDrop) {
  rig r;
  debugLog log;
  setInfo([](infoState& i) { i.debug = true; });
  r.server(1).SendTo(kProductId);
  udpServer unbound("udpServer2", kChannel1, 0, r.serial(), r.conv(), r.hosts());  // no socket
  unbound.SendTo(kProductId);
  EXPECT_EQ(log.messages(), std::vector<std::string>({
                                "Dropped udpServer1 :no host yet: 61 00 01 00 30 ",
                                "Dropped udpServer2 :no host yet: 61 00 01 00 30 ",
                            }));
  EXPECT_FALSE(r.sentBy(1));
}

TEST(udpServerTest, WritesDebugLinesForDatagramsInAndPacketsOut) {
  rig r;
  debugLog log;
  setInfo([](infoState& i) { i.debug = true; });
  r.fromHost(1, kProductId);
  r.fromHost(1, {});
  r.server(1).SendTo(bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00});
  // The product-ID request goes to the chip behind the preamble that selects channel 0x40. Each
  // line about a host names it; the empty datagram says why it went no further.
  EXPECT_EQ(log.messages(), std::vector<std::string>({
                                "From udpServer1 127.0.0.1 port 40001    :61 00 01 00 30 ",
                                "To chip   0x40 :61 00 01 00 40 ",
                                "To chip   0x40 :61 00 04 00 3F 00 2F 14 ",
                                "To chip   0x40 :61 00 01 00 40 ",
                                "To chip   0x40 :61 00 01 00 30 ",
                                "From udpServer1 127.0.0.1 port 40001    :",
                                "Dropped udpServer1 from 127.0.0.1 port 40001 :empty datagram: ",
                                "To host udpServer1 127.0.0.1 port 40001 :61 00 02 00 0A 00 ",
                            }));

  setInfo([](infoState& i) { i.debug = false; });
  debugLog quiet;
  r.fromHost(1, kProductId);
  r.server(1).SendTo(kProductId);
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(udpServerTest, RefusedSenderLeavesClientAndReassemblyAlone) {
  rig r;
  setInfo([](infoState& i) {
    i.debug = true;
    i.allowedIPs = {addressOf("127.0.0.1")};
  });
  const std::string client = "127.0.0.1:40001", anotherPort = "127.0.0.1:40009",
                    stranger = "127.0.0.2:40002";
  r.fromHost(1, {0x00}, client);
  debugLog log;
  r.fromHost(1, {0x61, 0x00}, stranger);
  r.server(1).SendTo(bytes{7});
  EXPECT_EQ(r.sentBy(1), (datagram{client, {7}}));
  // Had the stranger's bytes been taken, these would complete a packet; as it is they are
  // dropped in pairs and leave the reassembler empty.
  r.fromHost(1, {0x01, 0x00, 0x30, 0x00}, client);
  EXPECT_EQ(r.toChip(), bytes{});
  EXPECT_EQ(
      log.messages(),
      std::vector<std::string>(
          {"Refused udpServer1 :datagram from 127.0.0.2 port 40002, not on SECURITY.allowfrom",
           "To host udpServer1 127.0.0.1 port 40001 :07 ",
           "From udpServer1 127.0.0.1 port 40001    :01 00 30 00 ",
           "Dropped udpServer1 from 127.0.0.1 port 40001 :4 bytes that make no packet"}));

  r.fromHost(1, kProductId, anotherPort);  // same address, other source port: accepted
  EXPECT_EQ(r.toChip(), concat({preamble(kChannel0), kProductId}));
  r.server(1).SendTo(bytes{8});
  EXPECT_EQ(r.sentBy(1), (datagram{anotherPort, {8}}));
}

// The console names a refused sender once, not once per datagram: the rest within ten minutes
// are counted for the next line. Another address gets its own line.
TEST(udpServerTest, ARefusedSenderGetsOneConsoleLine) {
  rig r;
  setInfo([](infoState& i) { i.allowedIPs = {addressOf("127.0.0.1")}; });
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 5; ++i) r.fromHost(1, kProductId, "127.0.0.2:40002");
  r.fromHost(1, kProductId, "[2001:db8::7]:40003");
  r.fromHost(1, kProductId, "127.0.0.2:40004");  // another port of the same address
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Refused sender not on SECURITY.allowfrom: 127.0.0.2 port 40002 on udpServer1, 1 "
            "datagram\n"
            "Refused sender not on SECURITY.allowfrom: 2001:db8::7 port 40003 on udpServer1, 1 "
            "datagram\n");
  EXPECT_EQ(r.toChip(), bytes{});
}

}  // namespace
}  // namespace duskvale::testing
