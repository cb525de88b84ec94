// Reloading the configuration of the real daemon (SIGHUP, which `systemctl reload` sends): what
// may change takes effect at once, what needs a restart is named and left as it runs, a file
// that would not start the daemon is refused whole, and the hosts' traffic goes on through it
// all. The chip is the simulator, echoing every data packet; the hosts are loopback sockets.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bytes kRate = {0x61, 0x00, 0x01, 0x00, 0x0A};  // answered by the daemon itself
const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};
const bytes kGainsPlus6 = {0x61, 0x00, 0x03, 0x00, 0x4B, 0x06, 0x00};  // +6 dB in, 0 dB out
const bytes kGainAck = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
const std::string kReloaded = "Configuration reloaded: ";
const std::string kRefused = "Configuration reload refused, running on as before: ";
const std::string kRestart = "Configuration change needs a restart, running on as started: ";

// A host speech packet (160 samples) whose samples are all `level`.
bytes speechAt(int16_t level) {
  bytes p = {0x61, 0x01, 0x42, 0x02, 0x00, 0xA0};
  for (int i = 0; i < 160; ++i) {
    p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(level) >> 8));
    p.push_back(static_cast<uint8_t>(level));
  }
  return p;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class reloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = chipsim.readLine();
    ASSERT_TRUE(path);
    device = *path;
    config = dir.write("c.ini", configText("[SECURITY]\nallowfrom = 127.0.0.1\n"));
    daemon = std::make_unique<process>(builtExecutable("duskvale"),
                                       std::vector<std::string>{"-config", config});
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F"));
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p));
  }
  void TearDown() override {
    daemon->kill();
    EXPECT_EQ(daemon->allStderr(), "");
  }

  std::string configText(const std::string& extra, std::vector<uint16_t> p = {}) const {
    return daemonConfig(device, p.empty() ? ports : p, extra);
  }

  // Writes `text` as the configuration, sends SIGHUP and returns the daemon's next line that
  // starts with `first` and the lines after it up to a quiet moment.
  std::vector<std::string> reload(const std::string& text, const std::string& first) {
    if (!text.empty()) dir.write("c.ini", text);
    daemon->signal(SIGHUP);
    std::vector<std::string> lines;
    while (std::optional<std::string> l = daemon->readLine(lines.empty() ? 5s : 300ms)) {
      if (lines.empty() && l->rfind(first, 0) != 0) continue;
      lines.push_back(*l);
    }
    return lines;
  }

  // Whether the daemon answers a host on `address` at the first port.
  bool answered(const std::string& address) {
    udpPeer host(address);
    host.sendTo(ports[0], kRate);
    std::optional<bytes> back = host.receive(500ms);
    return back == kRateAck;
  }

  process chipsim{builtExecutable("duskvale-chipsim"), {"--echo"}};
  tempDir dir;
  std::vector<uint16_t> ports = freePorts(3);
  std::string device, config;
  std::unique_ptr<process> daemon;
};

// The allow list and the debug log take effect at once; a changed port is named, in one line,
// and the port the daemon serves stays the one it started with.
TEST_F(reloadTest, TheAllowListAndTheDebugLogTakeEffectAndAPortIsNamed) {
  EXPECT_TRUE(answered("127.0.0.1"));
  EXPECT_FALSE(answered("127.0.0.2"));
  const std::string log = dir.path() + "/debug.log";
  const uint16_t otherPort = freePorts(1)[0];
  const std::vector<std::string> lines = reload(
      configText("[SECURITY]\nallowfrom = 127.0.0.2\n[LOG]\ndebug = 1\nlogfile = " + log + "\n",
                 {otherPort, ports[1], ports[2]}),
      kReloaded);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], kReloaded + "LOG.debug = 1 (was 0); LOG.logfile = " + log +
                          " (was /var/log/Duskvale.log); SECURITY.allowfrom = 127.0.0.2 (was "
                          "127.0.0.1)");
  EXPECT_EQ(lines[1], kRestart + "DUSKVALE.udpport1 = " + std::to_string(otherPort) + " (running " +
                          std::to_string(ports[0]) + ")");

  EXPECT_TRUE(answered("127.0.0.2"));
  EXPECT_FALSE(answered("127.0.0.1"));
  EXPECT_FALSE(portTaken(otherPort));
  // The datagram from the newly allowed host is in the log opened by the reload.
  const std::string text = fileText(log);
  EXPECT_NE(text.find("Debug log opened by a reload of the configuration"), std::string::npos);
  EXPECT_NE(text.find("61 00 01 00 0A "), std::string::npos) << text;

  // Nothing changed since: said so, and the port that waits for a restart named again.
  EXPECT_EQ(reload("", kReloaded), (std::vector<std::string>{kReloaded + "no change", lines[1]}));
}

// A file that would not start the daemon is refused whole, with its reason: the daemon goes on
// with the configuration it has (its allow list still lets the same host in, and no other).
TEST_F(reloadTest, AFileThatWouldNotStartTheDaemonIsRefusedWhole) {
  struct refusedCase {
    const char* name;
    std::string text;  // the file; empty: no file at all
    std::string reason;
  } cases[] = {
      {"a file that is gone", "", "open " + config + ": no such file or directory"},
      {"a bind address that is no address",
       configText("[SECURITY]\nallowfrom = 127.0.0.2\n[DUSKVALE]\nbindaddress = nowhere\n"),
       "DUSKVALE.bindaddress is not an IP address: nowhere"},
      {"a line too long",
       configText("[SECURITY]\nallowfrom = 127.0.0.2\n[LOG]\n; " + std::string(70000, 'x') + "\n"),
       ""},
  };
  for (const refusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.text.empty()) {
      ASSERT_EQ(unlink(config.c_str()), 0);
    } else {
      dir.write("c.ini", c.text);
    }
    const std::vector<std::string> lines = reload("", kRefused);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    if (!c.reason.empty()) {
      EXPECT_EQ(lines[0], kRefused + c.reason);
    }
    EXPECT_TRUE(answered("127.0.0.1"));
    EXPECT_FALSE(answered("127.0.0.2"));
  }
}

// A host codes speech through a gain it set while the configuration is reloaded again and
// again (the debug log on and off, the allow list rewritten with the host still on it): every
// frame comes back, and with the gain the host set.
TEST_F(reloadTest, AReloadDuringALiveSessionLosesNothingAndKeepsTheGains) {
  constexpr int kFrames = 250;
  udpPeer host("127.0.0.1");
  host.sendTo(ports[1], kGainsPlus6);
  ASSERT_EQ(host.receive(), kGainAck);
  std::atomic<bool> hostDone{false};
  int loud = 0, lost = 0;
  std::thread coding([&] {
    for (int n = 0; n < kFrames; ++n) {
      host.sendTo(ports[1], speechAt(1000));
      std::optional<bytes> back = host.receive(2s);
      if (!back || back->size() != 326) {
        ++lost;
        continue;
      }
      const int16_t s = static_cast<int16_t>((*back)[6] << 8 | (*back)[7]);
      if (std::abs(s - 1995) < 20) ++loud;  // +6 dB: twice as loud
      std::this_thread::sleep_for(5ms);
    }
    hostDone.store(true);
  });
  const std::string log = dir.path() + "/live.log";
  int reloads = 0;
  for (; !hostDone.load() && reloads < 20; ++reloads) {
    const int i = reloads;
    const std::string list =
        i % 2 == 0 ? "allowfrom = 127.0.0.1\nallowfrom = ::1\n" : "allowfrom = 127.0.0.0/8\n";
    const std::string debug = i % 2 == 0 ? "debug = 1\nlogfile = " + log + "\n" : "debug = 0\n";
    const std::vector<std::string> lines =
        reload(configText("[SECURITY]\n" + list + "[LOG]\n" + debug), kReloaded);
    EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  }
  coding.join();
  EXPECT_GE(reloads, 3);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(loud, kFrames);
}

}  // namespace
}  // namespace duskvale::testing
