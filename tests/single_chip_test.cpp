// Every port is a whole single-channel chip: one script of host requests, answered by the chip
// simulator playing a single-channel chip, and through the real daemon on each of its three
// ports in front of the simulator playing the three-channel chip; the answers must be the same
// byte for byte. And a host that names other channels, selects channels and sets parity
// without end costs the hosts of the other ports nothing.
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/packets.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"
#include "tools/chipsim/chipsim.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using bytes = std::vector<uint8_t>;

const bytes kSpeech = hostSpeech([](int i) { return (i % 20 < 10 ? 1 : -1) * (300 + 40 * i); });

struct step {
  const char* what;
  bytes request;
};

// What a host program may ask of its chip, in an order that leaves each answer telling: a rate
// set is followed by speech coded at it, the resets come last.
const std::vector<step>& script() {
  static const std::vector<step> s = {
      {"product ID", {0x61, 0x00, 0x01, 0x00, 0x30}},
      {"version", {0x61, 0x00, 0x01, 0x00, 0x31}},
      {"parity mode", {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00}},
      {"channel select", {0x61, 0x00, 0x01, 0x00, 0x40}},
      {"channel select, product ID", {0x61, 0x00, 0x02, 0x00, 0x40, 0x30}},
      {"channel select, parity mode", {0x61, 0x00, 0x03, 0x00, 0x40, 0x3F, 0x00}},
      {"channel select, rate 4400",
       {0x61, 0x00, 0x0E, 0x00, 0x40, 0x0A, 0x04, 0x58, 0x09, 0x86, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x44, 0x58}},
      {"speech at 4400", kSpeech},
      {"rate 2450",
       {0x61, 0x00, 0x0D, 0x00, 0x0A, 0x04, 0x31, 0x07, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x70, 0x31}},
      {"speech at 2450", kSpeech},
      // Refusals come from the chip itself: the daemon's answer to a rate packet of its own
      // tells a refusal only when the chip gives its verdict within 10 ms.
      {"channel select, rate the chip refuses",
       {0x61, 0x00, 0x0E, 0x00, 0x40, 0x0A, 0x04, 0x31, 0x07, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x70, 0x47}},
      {"rate index the chip refuses", {0x61, 0x00, 0x02, 0x00, 0x09, 0x05}},
      {"rate index 3600", {0x61, 0x00, 0x02, 0x00, 0x09, 0x21}},
      {"speech at 3600", kSpeech},
      {"gain", {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00}},
      {"unknown field", {0x61, 0x00, 0x02, 0x00, 0x77, 0x00}},
      {"reset", {0x61, 0x00, 0x01, 0x00, 0x33}},
      {"reset to packet mode", {0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00}},
      {"speech after the reset", kSpeech},
  };
  return s;
}

// The single-channel chip's answer to each request of the script, in turn.
std::vector<bytes> answersOfOneChip() {
  chipsim::chip one(false, {}, true);
  std::vector<bytes> answers;
  for (const step& s : script()) {
    bytes out;
    one.answer(s.request, out);
    answers.push_back(out);
  }
  return answers;
}

// The real daemon in front of the simulator playing the three-channel chip.
class oneChipPerPort : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& simulatorArgs) {
    chipsim = std::make_unique<process>(builtExecutable("duskvale-chipsim"), simulatorArgs);
    const std::optional<std::string> path = chipsim->readLine();
    ASSERT_TRUE(path);
    daemon = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{dir.write("c.ini", daemonConfig(*path, ports))});
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F"));
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p));
  }
  // Nothing on standard error, where a sanitizer's report would land.
  void TearDown() override {
    if (!daemon) return;
    daemon->kill();
    EXPECT_EQ(daemon->allStderr(), "");
  }

  std::unique_ptr<process> chipsim;
  tempDir dir;
  std::vector<uint16_t> ports = freePorts(3);
  std::unique_ptr<process> daemon;
};

TEST_F(oneChipPerPort, EachPortAnswersTheScriptAsASingleChannelChip) {
  const std::vector<bytes> expected = answersOfOneChip();
  // The reference answers every request (a step it leaves unanswered would compare nothing).
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_FALSE(expected[i].empty()) << script()[i].what;
  }
  start({});
  for (size_t port = 0; port < 3; ++port) {
    udpPeer host;
    for (size_t i = 0; i < script().size(); ++i) {
      host.sendTo(ports[port], script()[i].request);
      EXPECT_EQ(host.receive(5s), expected[i])
          << "port " << port + 1 << ", " << script()[i].what;
    }
    // Nothing more: no answer to the daemon's own packets reached the host.
    EXPECT_EQ(host.receive(300ms), std::nullopt) << "port " << port + 1;
  }
}

// Port 2's host selects channels, sets parity modes and names the other channels without end,
// while the hosts of ports 1 and 3 code speech: they get each of their frames back, and nothing
// else; port 2's host gets the answers its own chip would give and nothing for what it lacks.
TEST_F(oneChipPerPort, ARestlessHostCostsTheOtherPortsNothing) {
  start({"--echo"});
  constexpr int kFrames = 150;
  constexpr int kRounds = 30;
  const bytes select = {0x61, 0x00, 0x01, 0x00, 0x40};
  const bytes parityOff = {0x61, 0x00, 0x02, 0x00, 0x3F, 0x00};
  const std::vector<bytes> refused = {
      {0x61, 0x00, 0x01, 0x00, 0x41},
      {0x61, 0x00, 0x01, 0x00, 0x42},
      {0x61, 0x00, 0x02, 0x00, 0x42, 0x30},
      {0x61, 0x00, 0x02, 0x00, 0x3F, 0x01},  // parity on would be every channel's
      {0x61, 0x00, 0x0E, 0x00, 0x41, 0x0A, 0x04, 0x31, 0x07, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x70, 0x31},
  };
  std::atomic<int> matched[2] = {0, 0};
  std::atomic<int> extra[2] = {0, 0};
  std::vector<std::thread> coders;
  for (int k = 0; k < 2; ++k) {
    coders.emplace_back([&, k] {
      udpPeer host;
      const uint16_t port = ports[k == 0 ? 0 : 2];
      for (int n = 0; n < kFrames; ++n) {
        const bytes frame = hostSpeech([&](int i) { return k * 9000 + n * 31 + i; });
        host.sendTo(port, frame);
        const std::optional<bytes> back = host.receive(5s);
        if (!back) return;  // the count below tells
        if (*back == frame) ++matched[k];
      }
      while (host.receive(500ms)) ++extra[k];
    });
  }
  udpPeer restless;
  for (int r = 0; r < kRounds; ++r) {
    restless.sendTo(ports[1], select);
    restless.sendTo(ports[1], parityOff);
    for (const bytes& p : refused) restless.sendTo(ports[1], p);
  }
  int selects = 0, parities = 0, others = 0;
  while (std::optional<bytes> a = restless.receive(2s)) {
    if (*a == select) {
      ++selects;
    } else if (*a == parityOff) {
      ++parities;
    } else {
      ++others;
    }
  }
  for (auto& t : coders) t.join();
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(matched[k].load(), kFrames) << "port " << (k == 0 ? 1 : 3);
    EXPECT_EQ(extra[k].load(), 0) << "port " << (k == 0 ? 1 : 3);
  }
  EXPECT_EQ(selects, kRounds);
  EXPECT_EQ(parities, kRounds);
  EXPECT_EQ(others, 0);
}

}  // namespace
}  // namespace duskvale::testing
