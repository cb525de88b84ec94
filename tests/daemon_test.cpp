// End-to-end tests of the real daemon: the test plays the chip on a pseudo-terminal (or runs
// the chip simulator) and the hosts are real loopback UDP sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "tests/support/daemon.h"
#include "tests/support/packets.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
// After a serial port that cannot be opened, the line that points at -check.
const std::string kCheckHint =
    "Hint: -check before the configuration file shows the settings in effect and the likely "
    "mistakes\n";

const bytes kPacketMode = {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
const bytes kParityOff = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14};

int16_t sampleAt(const bytes& p, size_t offset, int i) {
  return static_cast<int16_t>(p[offset + 2 * i] << 8 | p[offset + 2 * i + 1]);
}

class daemonTest : public ::testing::Test, protected daemonOnChip {
 protected:
  // The next packet the daemon writes to the chip.
  bytes chipPacket() { return nextChipPacket(chip); }

  // Makes `host` the client of server `index` (0..2) with an empty datagram.
  void becomeClient(udpPeer& host, int index) {
    host.sendTo(ports[index], {});
    // The client is stored before anything else happens; a control round trip through the
    // same server proves the datagram was taken.
    host.sendTo(ports[index], {0x61, 0x00, 0x01, 0x00, 0x4B});  // too short: changes nothing
    host.sendTo(ports[index], {0x61, 0x00, 0x01, 0x00, 0x0A});  // answered by the daemon
    auto ack = host.receive();
    ASSERT_TRUE(ack);
    ASSERT_EQ(*ack, (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
    // The channel initialisation packet, past the daemon's own search for a chip that does
    // not answer (every 2 s), which a test that runs that long meets.
    ASSERT_EQ(nextHostPacket(chip).size(), 37u);
  }

};

TEST_F(daemonTest, DiscoversTheChipAndAnswersItsReplies) {
  start();
  udpPeer host;
  becomeClient(host, 1);

  // The chip confirms channel 0x41, then answers the product-ID and version requests: the
  // daemon's own, printed and sent to no host.
  chip.send({0x61, 0x00, 0x02, 0x00, 0x41, 0x00});
  bytes productId = {0x61, 0x00, 0x0B, 0x00, 0x30, 'A', 'M', 'B', 'E', '3', '0', '0', '3', 'F', 0x00};
  chip.send(productId);
  EXPECT_EQ(daemon->readLine(), "Product ID: AMBE3003F");
  EXPECT_EQ(chipPacket(), kPacketMode);
  EXPECT_EQ(chipPacket(), kParityOff);

  bytes version = {0x61, 0x00, 0x06, 0x00, 0x31, 'V', '1', '.', '0', 0x00};
  chip.send(version);
  EXPECT_EQ(daemon->readLine(), "Version: V1.0");
  EXPECT_FALSE(host.receive(200ms));

  // A later product-ID reply answers a host's request: forwarded as a single-channel chip's,
  // unprinted, and the chip is not set up again.
  chip.send(productId);
  bytes seen = productId;
  seen[12] = '0';
  EXPECT_EQ(host.receive(), seen);
  EXPECT_TRUE(chip.drain(200ms).empty());
}

TEST_F(daemonTest, HostControlIsAnsweredStoredOrForwarded) {
  start();
  udpPeer host;
  becomeClient(host, 2);

  // Rate parameters: stored, acknowledged, and the channel initialised with them.
  bytes rate = {0x61, 0x00, 0x0D, 0x00, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  host.sendTo(ports[2], rate);
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  bytes init = {0x61, 0x00, 0x21, 0x00, 0x42, 0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
                0x0A, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,
                0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  EXPECT_EQ(chipPacket(), init);

  // Gains are kept by the daemon and confirmed as a chip would; they never reach the chip.
  host.sendTo(ports[2], {0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x06});
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x4B, 0x00}));
  // A soft reset resets this channel only: the host is told the chip is ready, and the
  // channel goes back to the start rate.
  host.sendTo(ports[2], {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00});
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x01, 0x00, 0x39}));
  const bytes startRate = {0x01, 0x30, 0x07, 0x63, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48};
  std::copy(startRate.begin(), startRate.end(), init.begin() + 14);
  EXPECT_EQ(chipPacket(), init);
  // Anything else goes to the chip behind the channel preamble; the answer comes back.
  host.sendTo(ports[2], {0x61, 0x00, 0x01, 0x00, 0x30});
  EXPECT_EQ(chip.receive(preamble(0x42).size() + 5),
            concat({preamble(0x42), {0x61, 0x00, 0x01, 0x00, 0x30}}));
  EXPECT_FALSE(host.receive(100ms));
}

TEST_F(daemonTest, SpeechAndChannelDataCrossWithGainsAndLengths) {
  start();
  udpPeer host;
  becomeClient(host, 0);
  host.sendTo(ports[0], {0x61, 0x00, 0x03, 0x00, 0x4B, 0x06, 0xFA});  // in +6 dB, out -6 dB
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x4B, 0x00}));

  // Host speech: channel field inserted, samples scaled by +6 dB.
  host.sendTo(ports[0], hostSpeech([](int) { return 10000; }));
  bytes toChip = chipPacket();
  ASSERT_EQ(toChip.size(), 327u);
  EXPECT_EQ(bytes(toChip.begin(), toChip.begin() + 7),
            (bytes{0x61, 0x01, 0x43, 0x02, 0x40, 0x00, 0xA0}));
  for (int i = 0; i < 160; ++i) ASSERT_EQ(sampleAt(toChip, 7, i), 19952) << i;

  // Chip speech for channel 0x40: channel field removed, scaled by -6 dB.
  bytes fromChip = {0x61, 0x01, 0x43, 0x02, 0x40, 0x00, 0xA0};
  for (int i = 0; i < 160; ++i) {
    fromChip.push_back(0x27);  // 10000
    fromChip.push_back(0x10);
  }
  chip.send(fromChip);
  auto got = host.receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 326u);
  EXPECT_EQ(bytes(got->begin(), got->begin() + 6), (bytes{0x61, 0x01, 0x42, 0x02, 0x00, 0xA0}));
  for (int i = 0; i < 160; ++i) ASSERT_EQ(sampleAt(*got, 6, i), 5011) << i;

  // Channel data of 259 bytes (length 00 FF) becomes 260 bytes (01 00) and back.
  bytes data(259, 0x5A);
  data[0] = 0x61, data[1] = 0x00, data[2] = 0xFF, data[3] = 0x01;
  host.sendTo(ports[0], data);
  bytes wire = chipPacket();
  ASSERT_EQ(wire.size(), 260u);
  EXPECT_EQ(bytes(wire.begin(), wire.begin() + 5), (bytes{0x61, 0x01, 0x00, 0x01, 0x40}));
  chip.send(wire);
  EXPECT_EQ(host.receive(), data);

  // A chip packet for an unknown channel reaches nobody.
  chip.send({0x61, 0x00, 0x04, 0x01, 0x43, 0xAA, 0xBB, 0xCC});
  EXPECT_FALSE(host.receive(200ms));
}

TEST_F(daemonTest, RoutesByChannelAndPacketsSpanDatagrams) {
  start();
  udpPeer a, b("::1"), c("127.0.0.2");
  becomeClient(a, 0);
  becomeClient(b, 1);
  becomeClient(c, 2);

  chip.send({0x61, 0x00, 0x04, 0x01, 0x42, 0xAA, 0xBB, 0xCC});
  chip.send({0x61, 0x00, 0x02, 0x01, 0x41, 0xDD});
  EXPECT_EQ(c.receive(), (bytes{0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(b.receive(), (bytes{0x61, 0x00, 0x01, 0x01, 0xDD}));
  EXPECT_FALSE(a.receive(100ms));

  // One packet in two datagrams from the IPv6 host, then two packets in one datagram.
  b.sendTo(ports[1], {0x61, 0x00});
  b.sendTo(ports[1], {0x03, 0x01, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(chipPacket(), (bytes{0x61, 0x00, 0x04, 0x01, 0x41, 0xAA, 0xBB, 0xCC}));
  b.sendTo(ports[1], {0x61, 0x00, 0x00, 0x01, 0x61, 0x00, 0x00, 0x01});
  EXPECT_EQ(chipPacket(), (bytes{0x61, 0x00, 0x01, 0x01, 0x41}));
  EXPECT_EQ(chipPacket(), (bytes{0x61, 0x00, 0x01, 0x01, 0x41}));
}

TEST_F(daemonTest, RefusesSendersOutsideTheAllowList) {
  start("[SECURITY]\nallowfrom = 127.0.0.1\nallowfrom = ::1\n");
  udpPeer outsider("127.0.0.2"), v4, v6("::1");

  outsider.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  outsider.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x30});
  EXPECT_FALSE(outsider.receive(200ms));
  EXPECT_TRUE(chip.drain(200ms).empty());

  v4.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  EXPECT_EQ(v4.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(chipPacket().size(), 37u);
  v6.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  EXPECT_EQ(v6.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  EXPECT_EQ(chipPacket().size(), 37u);

  // The refused sender did not become the client: a chip packet goes to the last allowed one.
  chip.send({0x61, 0x00, 0x02, 0x01, 0x40, 0xEE});
  EXPECT_EQ(v6.receive(), (bytes{0x61, 0x00, 0x01, 0x01, 0xEE}));
  EXPECT_FALSE(outsider.receive(100ms));
}

TEST_F(daemonTest, WritesTheDebugLog) {
  std::string log = dir.path() + "/debug.log";
  start("[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  udpPeer host;
  host.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  ASSERT_TRUE(host.receive());
  ASSERT_EQ(chipPacket().size(), 37u);

  // The log's writer thread is a little behind the packets it logs. The discovery is written
  // (and logged) before the daemon serves; the host's rate goes to the chip as its channel's
  // initialisation, and the host is answered after it.
  const std::string own = "To chip   own  :";
  const std::string at = " 127.0.0.1 port " + std::to_string(host.localPort());
  const std::vector<std::string> expected = {
      "Starting Duskvale", own + "61 00 01 00 40 ", own + "61 00 04 00 3F 00 2F 14 ",
      own + "61 00 01 00 41 ", own + "61 00 04 00 3F 00 2F 14 ", own + "61 00 01 00 42 ",
      own + "61 00 04 00 3F 00 2F 14 ", own + "61 00 01 00 30 ", own + "61 00 01 00 31 ",
      "From udpServer1" + at + "    :61 00 01 00 0A ",
      "To chip   0x40 :61 00 21 00 40 05 00 00 06 00 00 32 00 0A 01 30 07 63 40 00 00 00 00 00 "
      "00 48 16 00 00 16 00 00 4B 00 00 0B 03 ",
      // The host is answered once the chip has had its moment to give its verdict.
      "To host udpServer1" + at + " :61 00 02 00 0A 00 "};
  std::vector<std::string> messages;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       messages.size() < expected.size() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
    messages.clear();
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) {
      auto sep = line.find(" : ");
      ASSERT_NE(sep, std::string::npos) << line;
      messages.push_back(line.substr(sep + 3));
    }
  }
  EXPECT_EQ(messages, expected);
}

// A port another program holds at start is served once it is let go, without a restart.
TEST_F(daemonTest, OneServerCannotListenUntilItsPortIsFreeAndTheOthersServe) {
  // Hold server 2's port before the daemon starts.
  auto taken = freePorts(1)[0];
  // Close-on-exec: a descriptor the daemon inherited would hold the port for it.
  int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ports = freePorts(3);
  ports[1] = taken;
  std::ostringstream cfg;
  cfg << "[SERIAL]\ncomport = " << chip.slavePath() << "\n[DUSKVALE]\nudpport1 = " << ports[0]
      << "\nudpport2 = " << taken << "\nudpport3 = " << ports[2] << "\n";
  daemon = std::make_unique<process>(builtExecutable("duskvale"),
                                     std::vector<std::string>{dir.write("c.ini", cfg.str())});
  ASSERT_EQ(chip.receive(discoveryBytes().size()), discoveryBytes());
  EXPECT_EQ(daemon->readLine(), "udpServer2: cannot listen on UDP port " +
                                    std::to_string(taken) + ": address already in use");
  ASSERT_TRUE(waitTaken(ports[0]));
  ASSERT_TRUE(waitTaken(ports[2]));
  udpPeer host;
  becomeClient(host, 0);
  becomeClient(host, 2);
  close(holder);
  EXPECT_TRUE(daemon->waitForLine(
      "udpServer2: listening on UDP port " + std::to_string(taken) + " at last", 10s));
  becomeClient(host, 1);
}

// A second daemon on the same device, root or not, is refused at once and leaves the first as
// it was: the first notices nothing and still serves.
TEST_F(daemonTest, ASecondDaemonOnTheSameDeviceIsRefused) {
  start();
  tempDir other;
  const std::string config =
      other.write("c.ini", daemonConfig(chip.slavePath(), freePorts(3)));
  process second(builtExecutable("duskvale"), {config});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.allStdout(), "Failed opening serial port: " + chip.slavePath() +
                                    ": Serial port busy\n" + kCheckHint);
  // The refusal comes from the lock, taken before any line setting is read or written (the
  // unit test of the opener shows the first daemon's settings unchanged). This chip never
  // answers, so the first daemon may meanwhile have asked it again, and said so; nothing else.
  while (std::optional<std::string> line = daemon->readLine(300ms)) {
    EXPECT_EQ(line->rfind("Chip does not answer", 0), 0u) << "the first daemon noticed: " << *line;
  }
  udpPeer host;
  host.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});  // answered by the daemon itself
  EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
}

// Binding one address keeps the ports off the others: a host on 127.0.0.1 is served, the same
// port on ::1 is not even open.
TEST_F(daemonTest, ABindAddressServesThatAddressOnly) {
  launch("bindaddress = 127.0.0.1\n");
  ASSERT_EQ(chip.receive(discoveryBytes().size()), discoveryBytes());
  ASSERT_TRUE(waitTaken(ports[0]));
  udpPeer v4("127.0.0.1"), v6("::1");
  becomeClient(v4, 0);
  v6.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  EXPECT_FALSE(v6.receive(300ms));
  EXPECT_TRUE(chip.drain(200ms).empty());
}

TEST(daemonStart, ABindAddressThatIsNoAddressStopsTheStart) {
  ptyPair chip;
  tempDir dir;
  const std::string config = dir.write(
      "c.ini", daemonConfig(chip.slavePath(), freePorts(3), "bindaddress = eth0\n"));
  process daemon(builtExecutable("duskvale"), {config});
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.allStdout(),
            config + ":7: warning: DUSKVALE.bindaddress = \"eth0\" is not an IP address (no "
                     "names, subnets, leading zeros or zones)\n"
                     "Failed loading config: DUSKVALE.bindaddress is not an IP address: eth0\n");
  EXPECT_TRUE(chip.drain(200ms).empty());
}

TEST(daemonStart, WithoutSerialPortEndsAfterTheLogLine) {
  tempDir dir;
  auto ports = freePorts(1);
  std::string log = dir.path() + "/d.log";
  std::string config = dir.write(
      "c.ini", "[LOG]\ndebug=1\nlogfile=" + log + "\n[DUSKVALE]\nudpport1=" +
                   std::to_string(ports[0]) + "\n");
  process daemon(builtExecutable("duskvale"), {config});
  EXPECT_EQ(daemon.wait(), 1);
  EXPECT_EQ(daemon.allStdout(), "Failed opening serial port: SERIAL.comport is empty\n" + kCheckHint);
  std::ifstream f(log);
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  EXPECT_NE(line.find(" : Starting Duskvale"), std::string::npos) << line;
  EXPECT_FALSE(portTaken(ports[0]));
}

TEST(daemonStart, RunsOnWithoutALogWhenItsFolderIsMissing) {
  ptyPair chip;
  tempDir dir;
  std::string config = dir.write(
      "c.ini", "[LOG]\ndebug=1\nlogfile=" + dir.path() + "/missing/d.log\n[SERIAL]\ncomport=" +
                   chip.slavePath() + "\n[DUSKVALE]\nudpport1=0\nudpport2=0\nudpport3=0\n");
  process daemon(builtExecutable("duskvale"), {config});
  EXPECT_EQ(chip.receive(discoveryBytes().size()), discoveryBytes());
  EXPECT_FALSE(daemon.wait(200ms));  // still running
  // It says so once, in -check's words, and nothing else but its warnings about the ports of
  // the system's choice, and which ports those are.
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(daemon.readLine(), config + ":" + std::to_string(n + 6) + ": warning: DUSKVALE.udpport" +
                                     std::to_string(n) +
                                     " = 0: the system would pick a free port at random, which no "
                                     "host knows");
  }
  EXPECT_EQ(daemon.readLine(), config + ": warning: LOG.logfile " + dir.path() +
                                   "/missing/d.log cannot be opened for appending: no such file "
                                   "or directory: the daemon would run without a debug log");
  for (int n = 1; n <= 3; ++n) {
    const std::optional<std::string> line = daemon.readLine();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(": listening on UDP port "), std::string::npos) << *line;
  }
  EXPECT_FALSE(daemon.readLine(100ms));
}

}  // namespace
}  // namespace duskvale::testing

namespace duskvale::testing {
namespace {

// The real daemon on the chip simulator, which echoes every data packet, once it has found the
// chip and serves its three ports.
class daemonWithChip : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // More of the configuration: sections and keys.
  void start(const std::string& extra = "") {
    auto path = chipsim.readLine();
    ASSERT_TRUE(path);
    daemon = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{dir.write("c.ini", daemonConfig(*path, ports, extra))});
    for (;;) {
      const std::optional<std::string> line = daemon->readLine();
      ASSERT_TRUE(line) << "no \"Product ID: AMBE3003F\"";
      startLines.push_back(*line);
      if (*line == "Product ID: AMBE3003F") break;
    }
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p));
  }

  process chipsim{builtExecutable("duskvale-chipsim"), {"--echo"}};
  tempDir dir;
  std::vector<uint16_t> ports = freePorts(3);
  std::unique_ptr<process> daemon;
  std::vector<std::string> startLines;  // the console's lines up to the chip's product ID
};

// Three hosts talk to their three channels at once: each host must get back exactly its own
// frames, in order, and nothing else (no answer to the daemon's own commands reaches a host).
TEST_F(daemonWithChip, ThreeChannelsCarryTrafficAtOnce) {
  constexpr int kFrames = 200;
  std::atomic<int> matched[3] = {0, 0, 0};
  std::vector<std::thread> hosts;
  for (int ch = 0; ch < 3; ++ch) {
    hosts.emplace_back([&, ch] {
      udpPeer host(ch == 1 ? "::1" : "127.0.0.1");
      for (int n = 0; n < kFrames; ++n) {
        bytes frame = hostSpeech([&](int i) { return ch * 10000 + n * 37 + i; });
        host.sendTo(ports[ch], frame);
        auto back = host.receive(2s);
        if (!back) return;  // the count below tells
        if (*back == frame) ++matched[ch];
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(matched[ch].load(), kFrames) << "channel " << ch;
}

// Three hosts at a live host's pace, each frame out and back on its own channel; the debug
// log on a file, or on a disk that has no room left.
class daemonWithChipAndLog : public daemonWithChip {
 protected:
  void SetUp() override {}

  // Each of three hosts sends `frames` times, every 20 ms, a speech frame and a coded frame
  // (channel data), as a host that encodes and decodes live audio does, and gets each back
  // (the simulator echoes them); the pairs that came back whole, per host.
  std::array<int, 3> liveHosts(int frames) {
    std::array<std::atomic<int>, 3> matched{};
    std::vector<std::thread> hosts;
    for (int ch = 0; ch < 3; ++ch) {
      hosts.emplace_back([&, ch] {
        udpPeer host;
        hostPorts[ch] = host.localPort();
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < frames; ++n) {
          const bytes frame = hostSpeech([&](int i) { return ch * 10000 + n * 37 + i; });
          const bytes coded = {0x61, 0x00, 0x0B, 0x01, 0x01, 0x48, static_cast<uint8_t>(n), 1, 2,
                               3,    4,    5,    6,    7,    8};
          host.sendTo(ports[ch], frame);
          const bool frameBack = host.receive(2s) == frame;
          host.sendTo(ports[ch], coded);
          if (frameBack && host.receive(2s) == coded) ++matched[ch];
          next += 20ms;
          std::this_thread::sleep_until(next);
        }
      });
    }
    for (auto& t : hosts) t.join();
    return {matched[0].load(), matched[1].load(), matched[2].load()};
  }

  std::array<uint16_t, 3> hostPorts{};
};

// Every packet of three live hosts has its four lines in the log: from the host, to the chip,
// from the chip and back to the host, each with its channel (and the host with its address);
// nothing is held back or dropped. Each kind of line comes at 100 a second on each channel.
TEST_F(daemonWithChipAndLog, ThreeLiveHostsHaveEveryPacketInTheLog) {
  const std::string log = dir.path() + "/debug.log";
  start("[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  constexpr int kFrames = 100;
  const std::array<int, 3> back = liveHosts(kFrames);
  for (int ch = 0; ch < 3; ++ch) ASSERT_EQ(back[ch], kFrames) << "host " << ch + 1;
  constexpr int kPackets = 2 * kFrames;

  std::array<std::array<int, 4>, 3> seen{};
  auto countLines = [&] {
    seen = {};
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("Suppressed"), std::string::npos) << line;
      EXPECT_EQ(line.find("Log lines dropped"), std::string::npos) << line;
      const size_t sep = line.find(" : ");
      if (sep == std::string::npos) continue;
      const std::string m = line.substr(sep + 3);
      for (int ch = 0; ch < 3; ++ch) {
        const std::string server = "udpServer" + std::to_string(ch + 1);
        const std::string host = " 127.0.0.1 port " + std::to_string(hostPorts[ch]);
        const std::string channel = "0x4" + std::to_string(ch);
        // The hosts send only speech and channel data after start-up.
        seen[ch][0] += m.starts_with("From " + server + host + "    :61 ");
        seen[ch][1] += m.starts_with("To chip   " + channel + " :61 ");
        seen[ch][2] += m.starts_with("From chip " + channel + " :61 ");
        seen[ch][3] += m.starts_with("To host " + server + host + " :61 ");
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  do {
    countLines();
    if (seen == std::array<std::array<int, 4>, 3>{{{kPackets, kPackets, kPackets, kPackets},
                                                   {kPackets, kPackets, kPackets, kPackets},
                                                   {kPackets, kPackets, kPackets, kPackets}}}) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < deadline);
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(seen[ch], (std::array<int, 4>{kPackets, kPackets, kPackets, kPackets}))
        << "channel 0x4" << ch << ": from host, to chip, from chip, to host";
  }
}

// A debug log on a disk with no room: one console line says so, and every frame of the hosts
// still comes back.
TEST_F(daemonWithChipAndLog, ADiskFullUnderTheLogIsOneLineAndLosesNoTraffic) {
  start("[LOG]\ndebug = 1\nlogfile = /dev/full\n");
  constexpr int kFrames = 50;
  const std::array<int, 3> back = liveHosts(kFrames);
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(back[ch], kFrames) << "host " << ch + 1;
  std::vector<std::string> lines = startLines;
  while (const std::optional<std::string> line = daemon->readLine(500ms)) lines.push_back(*line);
  int said = 0;
  for (const std::string& line : lines) {
    if (line.find("debug log") == std::string::npos) continue;
    ++said;
    EXPECT_EQ(line,
              "Cannot write the debug log: no space left on device; its lines are dropped and "
              "counted until it takes them again");
  }
  EXPECT_EQ(said, 1);
}

// A host sends one datagram of three stray bytes between its speech packets: every packet
// after it, each in its own datagram, is still answered.
TEST_F(daemonWithChip, AStrayDatagramDoesNotDeafenAChannel) {
  udpPeer host;
  auto answered = [&](int n) {
    const bytes frame = hostSpeech([&](int i) { return n * 101 + i; });
    host.sendTo(ports[0], frame);
    return host.receive(2s) == frame;
  };
  for (int n = 0; n < 6; ++n) EXPECT_TRUE(answered(n)) << "frame " << n;
  host.sendTo(ports[0], {0x01, 0x02, 0x03});
  for (int n = 6; n < 18; ++n) EXPECT_TRUE(answered(n)) << "frame " << n;
}

// A gain packet one byte short of its length field, then a product-ID request: the request is
// answered, and the gain stays 0 dB (finished with the request's start byte it would have been
// +97 dB, and every frame after it clipped).
TEST_F(daemonWithChip, APacketCutShortDoesNotSwallowTheNext) {
  udpPeer host;
  host.sendTo(ports[0], {0x61, 0x00, 0x03, 0x00, 0x4B, 0x06});
  host.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x30});
  const std::optional<bytes> answer = host.receive(2s);
  ASSERT_TRUE(answer);
  const std::string text(answer->begin(), answer->end());
  EXPECT_NE(text.find("AMBE3000F"), std::string::npos) << ::testing::PrintToString(*answer);
  const bytes frame = hostSpeech([](int i) { return 20 * i - 1600; });
  host.sendTo(ports[0], frame);
  EXPECT_EQ(host.receive(2s), frame) << "the frame came back with a gain on it";
}

// A host whose socket is connected to the second loopback address it sends to, as most
// clients' sockets are, hears the answers.
TEST_F(daemonWithChip, AnswersComeFromTheAddressTheHostSentTo) {
  udpPeer host("127.0.0.1");
  host.connectTo(ports[1], "127.0.0.3");
  const bytes frame = hostSpeech([](int i) { return 7 * i; });
  host.send(frame);
  EXPECT_EQ(host.receive(2s), frame);
}

}  // namespace
}  // namespace duskvale::testing

namespace duskvale::testing {
namespace {

std::string textOf(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Two chips on one board: two daemons, each in front of a simulator of its own that reports a
// version of its own, each with its own configuration file, ports and runtime directory.
class twoDaemons : public ::testing::Test {
 protected:
  struct board {
    std::string name;
    std::unique_ptr<process> simulator;
    std::unique_ptr<process> daemon;
    std::vector<uint16_t> ports;
    std::string device;
    std::string run;  // the runtime directory, as the service manager would name it
  };

  void SetUp() override {
    const std::vector<uint16_t> six = freePorts(6);
    for (int i = 0; i < 2; ++i) {
      board& b = boards[i];
      b.name = i == 0 ? "A" : "B";
      b.ports.assign(six.begin() + 3 * i, six.begin() + 3 * i + 3);
      b.simulator = std::make_unique<process>(
          builtExecutable("duskvale-chipsim"),
          std::vector<std::string>{"--version", "chip " + b.name});
      auto path = b.simulator->readLine();
      ASSERT_TRUE(path);
      b.device = *path;
      b.run = dir.path() + "/run-" + b.name;
      ASSERT_EQ(mkdir(b.run.c_str(), 0755), 0);
      b.daemon = std::make_unique<process>(
          builtExecutable("duskvale"),
          std::vector<std::string>{dir.write(b.name + ".ini", daemonConfig(b.device, b.ports))},
          processOptions{"", {"RUNTIME_DIRECTORY=" + b.run}, {}});
    }
    for (board& b : boards) {
      ASSERT_TRUE(b.daemon->waitForLine("Version: chip " + b.name, 10s)) << b.name;
      for (uint16_t p : b.ports) ASSERT_TRUE(waitTaken(p)) << b.name << " port " << p;
    }
  }

  tempDir dir;
  board boards[2];
};

// Six hosts, one on each port of the two daemons, at once: each asks its chip for the version
// and then codes frames of a loudness of its own. Each gets the version of the chip behind its
// own daemon and the frames of its own loudness, every one; the counters and metrics of each
// daemon count its own hosts' traffic and name the daemon and its device.
TEST_F(twoDaemons, EachServesItsOwnHostsFromItsOwnChip) {
  constexpr int kFrames = 50;
  std::atomic<int> rightVersion[6] = {}, rightFrames[6] = {};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 6; ++h) {
    hosts.emplace_back([&, h] {
      const board& b = boards[h / 3];
      udpPeer host(h % 2 == 0 ? "127.0.0.1" : "::1");
      const uint16_t port = b.ports[h % 3];
      host.sendTo(port, {0x61, 0x00, 0x01, 0x00, 0x31});
      const std::string version = "chip " + b.name;
      bytes expected = {0x61, 0x00, static_cast<uint8_t>(version.size() + 2), 0x00, 0x31};
      expected.insert(expected.end(), version.begin(), version.end());
      expected.push_back(0x00);
      if (host.receive(5s) == expected) ++rightVersion[h];
      // The stand-in codec's level bytes are the frame's RMS level / 128.
      const int level = 10 + h;
      for (int n = 0; n < kFrames; ++n) {
        host.sendTo(port, hostSpeech([&](int) { return level * 128; }));
        auto back = host.receive(5s);
        if (!back) return;  // the count below tells
        if (back->size() == 15 && (*back)[3] == 0x01 && (*back)[6] == level) ++rightFrames[h];
      }
    });
  }
  for (auto& t : hosts) t.join();
  for (int h = 0; h < 6; ++h) {
    EXPECT_EQ(rightVersion[h].load(), 1) << "host " << h;
    EXPECT_EQ(rightFrames[h].load(), kFrames) << "host " << h;
  }

  for (board& b : boards) {
    b.daemon->signal(SIGUSR1);
    // Each line names its daemon, as the metrics do.
    const std::string of = "Daemon " + b.name + " (" + b.device + "): ";
    for (const char* ch : {"0x40", "0x41", "0x42"}) {
      std::optional<std::string> line;
      while ((line = b.daemon->readLine()) && line->rfind(of + "Channel " + ch, 0) != 0) {
      }
      ASSERT_TRUE(line) << b.name << " " << ch;
      // The version request and the frames of its one host, nothing of the other daemon's.
      EXPECT_EQ(line->find(": " + std::to_string(kFrames + 1) + " datagrams in, 0 refused",
                           of.size()),
                of.size() + std::string(ch).size() + 8)
          << b.name << ": " << *line;
    }
    const std::string metrics = b.run + "/metrics.prom";
    const std::string labels = "daemon=\"" + b.name + "\",device=\"" + b.device + "\"";
    const std::string served = "\nduskvale_datagrams_in_total{" + labels +
                               ",channel=\"0x42\",port=\"" + std::to_string(b.ports[2]) +
                               "\"} " + std::to_string(kFrames + 1) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (textOf(metrics).find(served) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(textOf(metrics).find(served), std::string::npos) << b.name << ":\n"
                                                                 << textOf(metrics);
    EXPECT_NE(textOf(metrics).find("\nduskvale_chip_answering{" + labels + "} 1\n"),
              std::string::npos)
        << b.name;
  }
}

}  // namespace
}  // namespace duskvale::testing

namespace duskvale::testing {
namespace {

// The daemon on the simulator's model of a USB serial adapter, its timer at 16 ms, with the
// simulated adapter's driver preloaded (true) or not. With it the daemon's request for low
// latency reaches the model, on the first open and again after the adapter is unplugged and
// plugged back; without it, it goes nowhere, as on a pseudo-terminal. Either way answers come
// back whole through the adapter's 62-byte packets.
class daemonBehindAnAdapter : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && underEmulation()) {
      GTEST_SKIP() << "LD_PRELOAD would reach the board's emulator, a program of the build machine";
    }
    control = dir.path() + "/sim";
    link = dir.path() + "/chip";
    chipsim = std::make_unique<process>(
        builtExecutable("duskvale-chipsim"),
        std::vector<std::string>{"--echo", "--adapter", "16", "--control", control, "--link", link});
    ASSERT_TRUE(chipsim->readLine());
    processOptions options;
    if (GetParam()) {
      // An AddressSanitizer build wants its runtime first; the driver brings none of its own.
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.environment = {
          "LD_PRELOAD=" + builtExecutable("libduskvale-adapter-driver.so"),
          "DUSKVALE_ADAPTER_CONTROL=" + control,
          std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
              "verify_asan_link_order=0"};
    }
    daemon = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{dir.write("c.ini", daemonConfig(link, ports))}, options);
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F", 10s));
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p));
  }

  // Frames on every channel, each answered whole.
  void carries(int frames) {
    for (int ch = 0; ch < 3; ++ch) {
      udpPeer host;
      for (int n = 0; n < frames; ++n) {
        const bytes frame = hostSpeech([&](int i) { return ch * 1000 + n * 7 + i; });
        host.sendTo(ports[ch], frame);
        EXPECT_EQ(host.receive(2s), frame) << "channel " << ch << " frame " << n;
      }
    }
  }

  tempDir dir;
  std::string control, link;
  std::vector<uint16_t> ports = freePorts(3);
  std::unique_ptr<process> chipsim, daemon;
};

TEST_P(daemonBehindAnAdapter, TheRequestReachesTheModelOnEveryOpenOnlyThroughItsDriver) {
  const bool driver = GetParam();
  if (driver) {
    EXPECT_EQ(chipsim->readLine(), "low-latency on");
  } else {
    EXPECT_FALSE(chipsim->readLine(300ms));
  }
  carries(5);
  {
    std::ofstream(control) << "gone 300\n";
  }
  EXPECT_EQ(chipsim->readLine(), "gone 300");
  const std::optional<std::string> back = chipsim->readLine();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rfind("back ", 0), 0u) << *back;
  ASSERT_TRUE(daemon->waitForLine("Serial port reopened: 0 packets dropped", 10s));
  if (driver) {
    EXPECT_EQ(chipsim->readLine(), "low-latency on");
  } else {
    EXPECT_FALSE(chipsim->readLine(300ms));
  }
  ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F", 10s));
  carries(5);
}

INSTANTIATE_TEST_SUITE_P(driver, daemonBehindAnAdapter, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "honoured" : "absent"; });

}  // namespace
}  // namespace duskvale::testing
