// Channel servers on real loopback sockets: the addresses the kernel reports against the allow
// list, a port that cannot be bound, and `run` serving while another thread sends.
#include "host/datagram_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "host/udp_server.h"
#include "host/udp_server_test_hooks.h"
#include "tests/support/debug_log.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/rig.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;

const bytes kProductId = {0x61, 0x00, 0x01, 0x00, 0x30};  // a control packet that is forwarded

struct allowCase {
  const char* allowed;  // the one address on the list
  const char* sender;
  bool accepted;
};

TEST(udpSocketTest, AllowListComparesAddressesOnly) {
  const allowCase cases[] = {
      {"127.0.0.1", "127.0.0.1", true},   // reported by the socket as ::ffff:127.0.0.1
      {"127.0.0.1", "127.0.0.2", false},  // another IPv4 host
      {"127.0.0.1", "::1", false},        // another family
      {"::1", "::1", true},               // IPv6 as it is
      {"::1", "127.0.0.1", false},
  };
  for (const allowCase& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " with only " + c.allowed + " allowed");
    rig r(rigOptions().realSockets());
    {
      writerLock lock(infoMu);
      info.debug = true;
      info.allowedIPs = {addressOf(c.allowed)};
    }
    debugLog log;
    udpPeer sender(c.sender);
    sender.sendTo(r.server(1).localPort(), {});
    r.receiveOne(1);
    r.server(1).SendTo(bytes{9});
    EXPECT_EQ(sender.receive(c.accepted ? 5000ms : 100ms).has_value(), c.accepted);
    // A refused sender never became the client: the answer had nobody to go to.
    const std::vector<std::string> messages = log.messages();
    if (c.accepted) {
      EXPECT_EQ(messages.size(), 3u);  // the datagram, why it went no further, the answer
    } else {
      // Only the line that names the refused sender, as the socket reported it.
      const std::string named = std::string("Refused udpServer1 :datagram from ") + c.sender +
                                " port " + std::to_string(sender.localPort()) +
                                ", not on SECURITY.allowfrom";
      EXPECT_EQ(messages, (std::vector<std::string>{named, "Dropped udpServer1 :no host yet: 09 "}));
    }
  }
}

struct listenCase {
  const char* name;
  int32_t port;  // -2 stands for the port udpServer1 already holds
  std::string consoleTail;
  std::string error;
};

// The largest datagram UDP carries is taken as far as the receive buffer goes; its debug line
// shows the part taken and ends with a mark that says how long the datagram was.
TEST(udpSocketTest, ADatagramLongerThanTheBufferIsMarkedWhereItsDumpIsCut) {
  rig r(rigOptions().realSockets());
  {
    writerLock lock(infoMu);
    info.debug = true;
    info.allowedIPs.clear();
  }
  debugLog log;
  udpPeer host;
  bytes big(65507, 0x00);
  big[0] = 0x01;
  host.sendTo(r.server(1).localPort(), big);
  r.receiveOne(1);
  const std::vector<std::string> messages = log.messages();
  ASSERT_FALSE(messages.empty());
  const std::string& from = messages.front();
  const std::string head =
      "From udpServer1 127.0.0.1 port " + std::to_string(host.localPort()) + "    :01 00 ";
  EXPECT_EQ(from.rfind(head, 0), 0u) << from.substr(0, 80);
  const std::string mark = "00 [cut here: the datagram had 65507 bytes]";
  ASSERT_GE(from.size(), mark.size());
  EXPECT_EQ(from.substr(from.size() - mark.size()), mark);
  EXPECT_EQ(from.size(), head.size() + 3 * (4096 - 2) + mark.size() - 3);
  writerLock lock(infoMu);
  info.debug = false;
}

TEST(udpSocketTest, FailedListenIsReportedAndEndsOnlyThatServer) {
  rig r(rigOptions().realSockets());
  const uint16_t held = r.server(1).localPort();
  const listenCase cases[] = {
      {"port above 65535", 70000, "70000: invalid port 70000", "invalid port 70000"},
      {"negative port", -1, "-1: invalid port -1", "invalid port -1"},
  };
  for (const listenCase& c : cases) {
    SCOPED_TRACE(c.name);
    udpServer s("udpServer2", kChannel1, c.port == -2 ? held : c.port, r.serial(), r.conv(),
                r.hosts(), openUDPSocket);
    ::testing::internal::CaptureStdout();
    s.run();  // returns at once
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "udpServer2: cannot listen on UDP port " + c.consoleTail + "\n");
    ASSERT_TRUE(s.serverErr().peek().has_value());
    EXPECT_EQ(s.serverErr().peek()->text, c.error);
    EXPECT_EQ(s.localPort(), 0);
    EXPECT_EQ(s.listenOutcome(), udpServer::listenState::failed);
  }
  udpPeer host("127.0.0.1");  // the server that holds the port still serves
  host.sendTo(held, kProductId);
  r.receiveOne(1);
  EXPECT_EQ(r.toChip(), concat({preamble(kChannel0), kProductId}));
}

// A port another program holds is said once and tried again until it is let go; then the
// server serves it. A server still waiting for its port ends when stopped.
TEST(udpSocketTest, APortInUseIsServedOnceItIsLetGo) {
  rig r(rigOptions().realSockets());
  const uint16_t taken = r.server(1).localPort();
  ::testing::internal::CaptureStdout();
  {
    udpServer waiting("udpServer2", kChannel1, taken, r.serial(), r.conv(), r.hosts());
    udpServer::testHooks::setListenRetry(waiting, 10ms);
    std::thread t([&] { waiting.run(); });
    while (!waiting.serverErr().peek()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // several attempts, said once
    EXPECT_EQ(waiting.listenOutcome(), udpServer::listenState::failed);
    waiting.stop();
    t.join();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "udpServer2: cannot listen on UDP port " + std::to_string(taken) +
                ": address already in use\n");

  const int holder = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin6_port);
  udpServer s("udpServer3", kChannel2, port, r.serial(), r.conv(), r.hosts());
  udpServer::testHooks::setListenRetry(s, 10ms);
  ::testing::internal::CaptureStdout();
  std::thread t([&] { s.run(); });
  while (!s.serverErr().peek()) std::this_thread::sleep_for(1ms);
  close(holder);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s.listenOutcome() != udpServer::listenState::listening &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s.listenOutcome(), udpServer::listenState::listening);
  EXPECT_EQ(s.localPort(), port);
  udpPeer host("127.0.0.1");
  host.sendTo(port, kProductId);
  const bytes forwarded = concat({preamble(kChannel2), kProductId});
  bytes atChip;
  while (atChip.size() < forwarded.size() && std::chrono::steady_clock::now() < until) {
    const bytes more = r.toChip();
    atChip.insert(atChip.end(), more.begin(), more.end());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(atChip, forwarded);
  s.stop();
  t.join();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "udpServer3: cannot listen on UDP port " + std::to_string(port) +
                ": address already in use\nudpServer3: listening on UDP port " +
                std::to_string(port) + " at last\n");
}

// `run` on a thread of its own, stopped and joined however the test ends.
class runningServer {
 public:
  explicit runningServer(udpServer& s) : s_(s), t_([&s] { s.run(); }) {
    // The port is known a moment before the outcome is set; the outcome comes last.
    while (s_.listenOutcome() == udpServer::listenState::notYet) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~runningServer() {
    s_.stop();
    t_.join();
  }

 private:
  udpServer& s_;
  std::thread t_;
};

// A host whose socket is connected to the address it sends to takes answers from that address
// only. On a board with several addresses the answer must leave from the one the host chose,
// not from the one the route would pick for the host's own address.
std::string answeredFromTheAddressSentTo(const std::string& hostAddress,
                                         const std::string& serverAddress) {
  rig r(rigOptions().realSockets().notListening());
  runningServer server(r.server(1));
  udpPeer host(hostAddress);
  host.connectTo(r.server(1).localPort(), serverAddress);
  host.send({0x61, 0x00, 0x01, 0x00, 0x0A});  // a rate request, which the server answers
  const std::optional<bytes> got = host.receive(3000ms);
  if (!got) return "no answer from " + serverAddress + " to " + hostAddress;
  if (*got != bytes({0x61, 0x00, 0x02, 0x00, 0x0A, 0x00})) return "another answer";
  return "";
}

TEST(udpSocketTest, AnswersLeaveFromTheAddressTheHostSentTo) {
  // Every 127/8 address is on the loopback: a second IPv4 address of the board.
  EXPECT_EQ(answeredFromTheAddressSentTo("127.0.0.1", "127.0.0.3"), "");
  EXPECT_EQ(answeredFromTheAddressSentTo("127.0.0.1", "127.0.0.1"), "");
  EXPECT_EQ(answeredFromTheAddressSentTo("::1", "::1"), "");
}

// IPv6 has only ::1 on the machine's loopback; a second address needs a network of the test's
// own, in a child process so that the rest of the tests keep the machine's.
TEST(udpSocketTest, AnswersLeaveFromTheIPv6AddressTheHostSentTo) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  // The child re-runs this binary, which the build machine cannot run outside the emulator.
  if (underEmulation()) GTEST_SKIP() << "the child of a death test cannot run under the emulator";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string err = enterPrivateNetwork();
        if (err.empty()) err = addLoopbackAddress("fd00::3");
        if (err.empty()) err = answeredFromTheAddressSentTo("::1", "fd00::3");
        std::fprintf(stderr, "%s\n", err.empty() ? "answered" : err.c_str());
        std::fflush(stderr);
        std::_Exit(err.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "answered");
}

// With no host talking, the server sleeps in its receive: its loop does not come round, and it
// counts as waiting, not as stuck in its work; a datagram still wakes it at once, and after
// handling it the server waits again.
TEST(udpSocketTest, AnIdleServerSleepsUntilADatagramComes) {
  rig r(rigOptions().realSockets().notListening());
  udpServer& s = r.server(1);
  EXPECT_EQ(s.listenOutcome(), udpServer::listenState::notYet);
  runningServer server(s);
  EXPECT_EQ(s.listenOutcome(), udpServer::listenState::listening);
  const uint64_t first = s.liveness();
  std::this_thread::sleep_for(1500ms);  // longer than any receive timeout the socket once had
  EXPECT_EQ(s.liveness(), first) << "the loop came round with nothing received";
  EXPECT_FALSE(workCount::busy(first));

  udpPeer host("127.0.0.1");
  host.sendTo(s.localPort(), {0x61, 0x00, 0x01, 0x00, 0x0A});  // answered by the server
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  const auto t0 = std::chrono::steady_clock::now();
  while (s.liveness() < first + 2 && std::chrono::steady_clock::now() - t0 < 5s) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(s.liveness(), first + 2) << "one piece of work, then waiting again";
}

// The server's thread receives and writes to the chip while the serial reader's thread sends
// chip packets to the same server's client, all on the real port and sockets. Datagrams go out
// in small batches, each taken off the chip before the next, so no socket buffer overflows.
TEST(udpSocketTest, RunServesWhileAnotherThreadSends) {
  constexpr int kBatches = 10, kBatch = 20, kPackets = kBatches * kBatch;
  ptyPair chip;
  rig r(rigOptions().realPort(chip.slavePath()).unpacedLine().realSockets().notListening());
  udpServer& s = r.server(1);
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
      r.conv().toHost({0x61, 0x00, 0x02, 0x01, 0x40, static_cast<uint8_t>(i)});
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
