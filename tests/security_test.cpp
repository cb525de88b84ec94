// Security checks of the real daemon: the allow list against the forms a loopback address can
// take, what a refused sender can reach (nothing: not the chip, not the reassembler, not a
// client slot; the debug log only names it, once a second), and the debug log's mode and path.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  rig r("[SECURITY]\nallowfrom = localhost\nallowfrom = 127.0.0.0/33\n");
  for (const sender& s : {kV4, kMapped, kV6, kOther}) {
    udpPeer host(s.from);
    host.sendTo(r.ports[0], kRateRequest, s.to);
    EXPECT_FALSE(host.receive(200ms)) << s.from << " was answered";
  }
  EXPECT_TRUE(r.chip.drain(200ms).empty());
  const std::string config = r.dir.path() + "/config.ini";
  EXPECT_EQ(r.daemon->readLine(), config + ":8: warning: SECURITY.allowfrom = \"localhost\" is not "
                                  "an IP address or subnet (no names, leading zeros or zones): "
                                  "ignored");
  EXPECT_EQ(r.daemon->readLine(), config + ":9: warning: SECURITY.allowfrom = \"127.0.0.0/33\": the "
                                  "prefix length is no number from 0 to 32: ignored");
  EXPECT_EQ(r.daemon->readLine(), "No usable SECURITY.allowfrom address: every host is refused");
}

// The messages of the log at `path` once it holds every one of `wanted` (the daemon's log
// writer is a thread of its own, a little behind the packets), or after 5 s.
std::vector<std::string> logMessages(const std::string& path, const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    out.clear();
    std::ifstream f(path);
    for (std::string line; std::getline(f, line);) {
      auto sep = line.find(" : ");
      out.push_back(sep == std::string::npos ? "<no separator> " + line : line.substr(sep + 3));
    }
    const std::set<std::string> have(out.begin(), out.end());
    if (std::includes(have.begin(), have.end(), wanted.begin(), wanted.end())) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

// Everything 127.0.0.2 sends is dropped before it can touch anything: a first half of a packet
// that 127.0.0.1 completes would make a request if it had entered the reassembler; the
// outsider's datagrams would make it the client of servers that have none; packets that would
// go to the chip; all with debugging on.
TEST(refusedSender, ReachesNeitherChipReassemblerNorClientSlotAndIsNamedInTheLog) {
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

  // The outsider is named once per server (three datagrams each, within a second), and its
  // datagrams themselves are not logged. The servers write on threads of their own, so the
  // refused lines come in any order among the others; so do the chip's lines, which the serial
  // reader writes.
  std::vector<std::string> named;
  for (int n = 1; n <= 3; ++n) {
    named.push_back("Refused udpServer" + std::to_string(n) + " :datagram from 127.0.0.2 port " +
                    std::to_string(outsider.localPort()) + ", not on SECURITY.allowfrom");
  }
  const std::string at = " 127.0.0.1 port " + std::to_string(host.localPort());
  const std::vector<std::string> hostSide = {
      "Starting Duskvale",
      "From udpServer1" + at + "    :00 0A ",
      "Dropped udpServer1 from" + at + " :2 bytes that make no packet",
      "From udpServer1" + at + "    :61 00 01 00 0A ",
      "To host udpServer1" + at + " :61 00 02 00 0A 00 ",
      "To host udpServer1" + at + " :61 00 01 01 11 ",
  };
  // The chip's packets for servers without a client go no further, with the reason.
  const std::vector<std::string> chipSide = {
      "From chip 0x40 :61 00 02 01 40 11 ",
      "From chip 0x41 :61 00 02 01 41 22 ",
      "Dropped udpServer2 :no host yet: 61 00 01 01 22 ",
      "From chip 0x42 :61 00 02 01 42 33 ",
      "Dropped udpServer3 :no host yet: 61 00 01 01 33 ",
  };
  std::set<std::string> wanted(named.begin(), named.end());
  wanted.insert(hostSide.begin(), hostSide.end());
  wanted.insert(chipSide.begin(), chipSide.end());
  std::vector<std::string> refused, hostLines, chipLines, toChip;
  for (const std::string& m : logMessages(log, wanted)) {
    if (m.rfind("Refused ", 0) == 0) {
      refused.push_back(m);
    } else if (m.rfind("To chip ", 0) == 0) {
      toChip.push_back(m);
    } else if (m.rfind("From chip ", 0) == 0 ||
               (m.rfind("Dropped ", 0) == 0 && m.find(" from ") == std::string::npos)) {
      chipLines.push_back(m);
    } else {
      hostLines.push_back(m);
    }
  }
  std::sort(refused.begin(), refused.end());
  EXPECT_EQ(refused, named);
  EXPECT_EQ(hostLines, hostSide);
  EXPECT_EQ(chipLines, chipSide);
  // What went to the chip: the daemon's discovery, then the allowed host's rate as channel
  // 0x40's initialisation; nothing of the outsider's.
  ASSERT_GE(toChip.size(), 2u);
  EXPECT_EQ(toChip.front().rfind("To chip   own  :61 00 01 00 40 ", 0), 0u) << toChip.front();
  EXPECT_EQ(toChip.back().rfind("To chip   0x40 :61 00 21 00 40 ", 0), 0u) << toChip.back();

  // The console names the outsider once on each server, with its count.
  std::set<std::string> said;
  while (said.size() < 3) {
    const std::optional<std::string> line = r.daemon->readLine();
    if (!line) break;
    if (line->rfind("Refused sender", 0) == 0) said.insert(*line);
  }
  std::set<std::string> sayings;
  for (int n = 1; n <= 3; ++n) {
    sayings.insert("Refused sender not on SECURITY.allowfrom: 127.0.0.2 port " +
                   std::to_string(outsider.localPort()) + " on udpServer" + std::to_string(n) +
                   ", 1 datagram");
  }
  EXPECT_EQ(said, sayings);
}

// A host whose packet the daemon will not pass on sees nothing, as with a dead chip; the debug
// log tells the two apart: a control packet naming another channel's field, sent to channel
// 0x40's port, is dropped with its reason, and nothing goes to the chip for it.
TEST(debugLog, SaysWhyAPacketWentNoFurther) {
  tempDir logDir;
  const std::string log = logDir.path() + "/debug.log";
  rig r("[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  udpPeer host("127.0.0.1");
  host.sendTo(r.ports[0], {0x61, 0x00, 0x02, 0x00, 0x41, 0x30});
  host.sendTo(r.ports[0], {0x61, 0x00, 0x01, 0x07, 0x00});
  EXPECT_FALSE(host.receive(200ms));
  const std::string at = " 127.0.0.1 port " + std::to_string(host.localPort());
  const std::set<std::string> wanted = {
      "From udpServer1" + at + "    :61 00 02 00 41 30 ",
      "Dropped udpServer1 :another channel's field: 61 00 02 00 41 30 ",
      "From udpServer1" + at + "    :61 00 01 07 00 ",
      "Dropped udpServer1 :unknown type: 61 00 01 07 00 ",
  };
  const std::vector<std::string> got = logMessages(log, wanted);
  const std::set<std::string> have(got.begin(), got.end());
  EXPECT_TRUE(std::includes(have.begin(), have.end(), wanted.begin(), wanted.end()));
  for (const std::string& m : got) {
    EXPECT_EQ(m.rfind("To chip   0x40", 0), std::string::npos) << m;
  }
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
