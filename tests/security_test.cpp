// Security checks of the real daemon: the allow list against the forms a loopback address can
// take, what a refused sender can reach (nothing: not the chip, not the reassembler, not the
// debug log, not a client slot), and the debug log's mode and path.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bytes kRateRequest = {0x61, 0x00, 0x01, 0x00, 0x0A};
const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};

// A daemon on a pty chip with the given extra configuration.
struct rig : daemonOnChip {
  explicit rig(const std::string& extra) { start(extra); }
};

// A sender: the address its socket is bound to and the address it sends to (an IPv6 socket
// bound to ::ffff:127.0.0.1 sends to ::ffff:127.0.0.1 and arrives as that mapped address).
struct sender {
  const char* from;
  const char* to;
};
constexpr sender kV4 = {"127.0.0.1", "127.0.0.1"};
constexpr sender kMapped = {"::ffff:127.0.0.1", "::ffff:127.0.0.1"};
constexpr sender kV6 = {"::1", "::1"};
constexpr sender kOther = {"127.0.0.2", "127.0.0.1"};
constexpr sender kThird = {"127.0.0.3", "127.0.0.1"};

struct allowCase {
  std::string allowFrom;             // allowfrom lines
  std::vector<sender> refused;
  std::vector<sender> accepted;      // at least one: it shows the refused ones were read first
};

TEST(allowList, HoldsForEveryFormOfALoopbackAddress) {
  const allowCase cases[] = {
      {"allowfrom = ::ffff:127.0.0.1\n", {kV6, kOther}, {kV4, kMapped}},
      {"allowfrom = 0:0:0:0:0:ffff:7f00:1\n", {kV6, kOther}, {kV4, kMapped}},
      {"allowfrom = 127.0.0.1\n", {kV6, kOther}, {kMapped, kV4}},
      {"allowfrom = ::1\n", {kV4, kMapped, kOther}, {kV6}},
      {"allowfrom = 0:0:0:0:0:0:0:1\n", {kV4, kMapped}, {kV6}},
      // Unspecified, network and IPv4-compatible addresses are not wildcards for loopback.
      {"allowfrom = 0.0.0.0\nallowfrom = ::\nallowfrom = ::127.0.0.1\nallowfrom = 127.0.0.0\n"
       "allowfrom = 127.0.0.3\n",
       {kV4, kMapped, kV6, kOther},
       {kThird}},
  };
  for (const allowCase& c : cases) {
    SCOPED_TRACE(c.allowFrom);
    rig r("[SECURITY]\n" + c.allowFrom);
    std::vector<std::unique_ptr<udpPeer>> refused;
    for (const sender& s : c.refused) {
      refused.push_back(std::make_unique<udpPeer>(s.from));
      refused.back()->sendTo(r.ports[0], kRateRequest, s.to);
    }
    for (const sender& s : c.accepted) {
      SCOPED_TRACE(s.from);
      udpPeer host(s.from);
      host.sendTo(r.ports[0], kRateRequest, s.to);
      EXPECT_EQ(host.receive(), kRateAck);
      EXPECT_EQ(nextChipPacket(r.chip).size(), 37u);
    }
    for (size_t i = 0; i < refused.size(); ++i) {
      EXPECT_FALSE(refused[i]->receive(0ms)) << c.refused[i].from << " was answered";
    }
    EXPECT_TRUE(r.chip.drain(200ms).empty());
  }
}

// An operator who asked for a restriction and wrote nothing usable gets no open door.
TEST(allowList, OfOnlyUnusableValuesRefusesEverySender) {
  rig r("[SECURITY]\nallowfrom = localhost\nallowfrom = 127.0.0.0/8\n");
  for (const sender& s : {kV4, kMapped, kV6, kOther}) {
    udpPeer host(s.from);
    host.sendTo(r.ports[0], kRateRequest, s.to);
    EXPECT_FALSE(host.receive(200ms)) << s.from << " was answered";
  }
  EXPECT_TRUE(r.chip.drain(200ms).empty());
  EXPECT_EQ(r.daemon->readLine(), "Ignoring SECURITY.allowfrom, not an IP address: localhost");
  EXPECT_EQ(r.daemon->readLine(), "Ignoring SECURITY.allowfrom, not an IP address: 127.0.0.0/8");
}

// The messages of the log at `path` once it holds at least `count` lines (the daemon's log
// writer is a thread of its own, a little behind the packets), or after 5 s.
std::vector<std::string> logMessages(const std::string& path, size_t count) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    out.clear();
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      auto sep = line.find(" : ");
      out.push_back(sep == std::string::npos ? "<no separator> " + line : line.substr(sep + 3));
    }
    if (out.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

// Everything 127.0.0.2 sends is dropped before it can touch anything: a first half of a packet
// that 127.0.0.1 completes would make a request if it had entered the reassembler; the
// outsider's datagrams would make it the client of servers that have none; packets that would
// go to the chip; all with debugging on.
TEST(refusedSender, ReachesNeitherChipReassemblerLogNorClientSlot) {
  tempDir logDir;
  const std::string log = logDir.path() + "/debug.log";
  rig r("[SECURITY]\nallowfrom = 127.0.0.1\n[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  udpPeer host("127.0.0.1"), outsider("127.0.0.2");

  for (uint16_t port : r.ports) {
    outsider.sendTo(port, {});
    outsider.sendTo(port, {0x61, 0x00, 0x01});
  }
  host.sendTo(r.ports[0], {0x00, 0x0A});  // completes a request only after the outsider's half
  for (uint16_t port : r.ports) outsider.sendTo(port, {0x61, 0x00, 0x01, 0x00, 0x30});
  host.sendTo(r.ports[0], kRateRequest);
  EXPECT_EQ(host.receive(), kRateAck);
  EXPECT_FALSE(host.receive(200ms)) << "the outsider's bytes joined the stream";
  EXPECT_EQ(nextChipPacket(r.chip).size(), 37u);
  EXPECT_TRUE(r.chip.drain(200ms).empty());

  // Chip packets for every channel: only server 1 has a client, the allowed host.
  r.chip.send({0x61, 0x00, 0x02, 0x01, 0x40, 0x11});
  r.chip.send({0x61, 0x00, 0x02, 0x01, 0x41, 0x22});
  r.chip.send({0x61, 0x00, 0x02, 0x01, 0x42, 0x33});
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x01, 0x01, 0x11}));
  EXPECT_FALSE(outsider.receive(300ms));

  const std::vector<std::string> expected = {
      "Starting Duskvale",
      "From udpServer1    :00 0A ",
      "From udpServer1    :61 00 01 00 0A ",
      "To host udpServer1 :61 00 02 00 0A 00 ",
      "To host udpServer1 :61 00 01 01 11 ",
  };
  EXPECT_EQ(logMessages(log, expected.size()), expected);
}

// The log is created with mode 0644 even when the daemon's file-creation mask would allow
// more, at the configured path and nowhere else, whatever hosts send.
TEST(debugLog, IsCreated0644AtTheConfiguredPathOnly) {
  tempDir logDir;
  const std::string log = logDir.path() + "/debug.log";
  const mode_t old = umask(0);
  rig r("[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  umask(old);

  udpPeer host;
  const std::string path = logDir.path() + "/host.log";
  bytes named(path.begin(), path.end());
  host.sendTo(r.ports[0], named);
  bytes forwarded(5 + path.size());
  forwarded[0] = 0x61, forwarded[2] = static_cast<uint8_t>(path.size() + 1), forwarded[4] = 0x20;
  std::copy(path.begin(), path.end(), forwarded.begin() + 5);
  host.sendTo(r.ports[0], forwarded);
  host.sendTo(r.ports[0], kRateRequest);
  ASSERT_EQ(host.receive(), kRateAck);

  struct stat st {};
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(logDir.path())) {
    files.insert(e.path().filename().string());
  }
  EXPECT_EQ(files, (std::set<std::string>{"debug.log"}));
}

}  // namespace
}  // namespace duskvale::testing
