// The real daemon with a chip simulator that fails as a chip can: it stops answering until it
// is reset, or until its port is closed and opened again, or it restarts by itself and forgets
// its mode and rates. A host streams speech at a rate it set itself all along; the daemon must
// bring the chip back by itself, with that rate, and say so. The times printed are what the
// closing figures quote; the test only asks that service comes back.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using clockType = std::chrono::steady_clock;

// Rate parameters whose frames are 49 bits: what the simulator codes when this rate is set,
// so an answer of 49 bits after an outage shows the rate came back.
const bytes kRate49 = {0x61, 0x00, 0x0D, 0x00, 0x0A, 0x04, 0x31, 0x07, 0x54,
                       0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x6F, 0x31};
constexpr uint8_t kBits49 = 0x31;

bytes speechFrame(int n) {
  bytes p = {0x61, 0x01, 0x42, 0x02, 0x00, 0xA0};
  for (int i = 0; i < 160; ++i) {
    auto s = static_cast<uint16_t>(static_cast<int16_t>(((i + n) % 40 - 20) * 500));
    p.push_back(static_cast<uint8_t>(s >> 8));
    p.push_back(static_cast<uint8_t>(s));
  }
  return p;
}

// What a stream of one frame every 20 ms saw of an outage.
struct outage {
  int answeredBefore = 0;
  int lost = 0;           // frames sent while the chip did not answer
  double gapSeconds = 0;  // from the first frame not answered to the first answered again
  int answeredAfter = 0;
  bool ratesKept = true;  // every answer after the outage at the host's own rate
  int answered = 0;       // all frames answered
  bool allAtOwnRate = true;
};

class watchdogTest : public ::testing::Test {
 protected:
  // Starts the simulator with `faults` and the daemon on it, and makes the host set its rate.
  void start(const std::vector<std::string>& faults) {
    chipsim = std::make_unique<process>(builtExecutable("duskvale-chipsim"), faults);
    auto path = chipsim->readLine();
    ASSERT_TRUE(path);
    ports = freePorts(3);
    daemon = std::make_unique<process>(builtExecutable("duskvale"),
                                       std::vector<std::string>{
                                           dir.write("c.ini", daemonConfig(*path, ports))});
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F"));
    ASSERT_TRUE(waitTaken(ports[1]));
    host.sendTo(ports[1], kRate49);
    ASSERT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  }

  // Streams a frame every 20 ms on channel 0x41 until service has come back after an outage
  // and carried 20 more frames, or `limit` passes, or `frames` have been sent. A frame whose
  // answer has not come within `answerWait` counts as not answered: generous, so that a
  // machine slow to wake the test (a loaded one, ThreadSanitizer's) does not take a late
  // answer for an outage.
  // With `untilBack` off it streams for all of `limit` (or `frames`).
  outage stream(std::chrono::seconds limit, bool untilBack = true,
                int frames = std::numeric_limits<int>::max(),
                std::chrono::milliseconds answerWait = 250ms) {
    outage o;
    std::optional<clockType::time_point> gapFrom;
    const auto end = clockType::now() + limit;
    for (int n = 0; n < frames && clockType::now() < end && (!untilBack || o.answeredAfter < 20);
         ++n) {
      const auto sent = clockType::now();
      host.sendTo(ports[1], speechFrame(n));
      std::optional<bytes> back;
      while ((back = host.receive(answerWait)) && (*back)[3] == 0x00) {
      }
      if (back && back->size() > 5 && (*back)[3] == 0x01) {
        ++o.answered;
        o.allAtOwnRate = o.allAtOwnRate && (*back)[5] == kBits49;
        if (!gapFrom) {
          ++o.answeredBefore;
        } else {
          if (o.answeredAfter == 0) {
            o.gapSeconds = std::chrono::duration<double>(clockType::now() - *gapFrom).count();
          }
          ++o.answeredAfter;
          o.ratesKept = o.ratesKept && (*back)[5] == kBits49;
        }
      } else if (o.answeredBefore > 0 && o.answeredAfter == 0) {
        if (!gapFrom) gapFrom = sent;
        ++o.lost;
      }
      std::this_thread::sleep_until(sent + 20ms);
    }
    return o;
  }

  void report(const char* what, const outage& o) {
    std::printf("[ figures  ] %s: serving again %.2f s after the first unanswered frame, %d frames "
                "lost\n",
                what, o.gapSeconds, o.lost);
    while (auto line = daemon->readLine(100ms)) {
      std::printf("[ daemon   ] %s\n", line->c_str());
      said.push_back(*line);
    }
  }
  bool wasSaid(const std::string& line) const {
    return std::find(said.begin(), said.end(), line) != said.end();
  }

  tempDir dir;
  std::unique_ptr<process> chipsim;
  std::unique_ptr<process> daemon;
  std::vector<uint16_t> ports;
  udpPeer host;
  std::vector<std::string> said;  // the daemon's console lines, as report() read them
};

TEST_F(watchdogTest, AChipDeafUntilResetIsBroughtBack) {
  start({"--deaf-after", "40", "--deaf-until", "reset"});
  const outage o = stream(20s);
  report("hung chip, deaf until reset", o);
  EXPECT_GT(o.answeredBefore, 0);
  EXPECT_GT(o.lost, 0);
  EXPECT_EQ(o.answeredAfter, 20) << "service did not come back";
  EXPECT_TRUE(o.ratesKept) << "the channel's rate was not restored";
  EXPECT_TRUE(wasSaid("Chip stopped answering; recovering"));
}

TEST_F(watchdogTest, AChipDeafUntilItsPortIsReopenedIsBroughtBack) {
  start({"--deaf-after", "40", "--deaf-until", "reopen"});
  const outage o = stream(20s);
  report("hung chip, deaf until its port is reopened", o);
  EXPECT_GT(o.lost, 0);
  EXPECT_EQ(o.answeredAfter, 20) << "service did not come back";
  EXPECT_TRUE(o.ratesKept) << "the channel's rate was not restored";
}

// After a quiet spell the serial reader sleeps until the chip's next deadline (a minute away);
// a host's packet that the chip then leaves unanswered must still be noticed at once, as on a
// busy line: here the chip's process is stopped, so nothing it is sent is ever answered.
TEST_F(watchdogTest, AWriteAfterAQuietSpellThatGoesUnansweredIsNoticedAtOnce) {
  start({});
  const outage o = stream(2s, false, 10);
  EXPECT_EQ(o.answered, 10);
  std::this_thread::sleep_for(3s);  // longer than the reader's busy spell
  chipsim->signal(SIGSTOP);
  const auto sent = clockType::now();
  host.sendTo(ports[1], speechFrame(0));
  const bool noticed = daemon->waitForLine("Chip stopped answering; recovering", 10s);
  const double seconds = std::chrono::duration<double>(clockType::now() - sent).count();
  chipsim->signal(SIGCONT);
  ASSERT_TRUE(noticed);
  std::printf("[ figures  ] an unanswered write after a quiet spell: recovering after %.2f s\n",
              seconds);
  // A probe after the reply deadline, the hang after the probe's: about a second.
  EXPECT_LT(seconds, 3.0);
}

// The chip forgets its rates when it restarts; restored at once, the host may not even miss a
// frame, but every answer stays at its own rate. 150 frames.
TEST_F(watchdogTest, AChipThatRestartsByItselfIsRestored) {
  start({"--unasked-ready-after", "40"});
  const outage o = stream(20s, false, 150);
  report("chip restarted by itself", o);
  EXPECT_GT(o.answered, 100);
  EXPECT_TRUE(o.allAtOwnRate) << "the channel's rate was not restored";
  EXPECT_TRUE(wasSaid("Chip restarted by itself; restoring its state"));
}

// A chip that answers speech and every other packet but never its product-ID request is
// alive: it is asked for its product ID again and again, but never reset. A reset would cost
// the frames in flight and a second of silence each time, and here, with no product ID to
// restore the chip after it, all service. 9 s of frames span four discovery periods and the
// third unanswered discovery, where a silent chip is reset.
TEST_F(watchdogTest, AChipThatAnswersAllButItsProductIdIsNeverReset) {
  chipsim = std::make_unique<process>(builtExecutable("duskvale-chipsim"),
                                      std::vector<std::string>{"--no-product-id"});
  const std::optional<std::string> path = chipsim->readLine();
  ASSERT_TRUE(path);
  ports = freePorts(3);
  daemon = std::make_unique<process>(
      builtExecutable("duskvale"),
      std::vector<std::string>{dir.write("c.ini", daemonConfig(*path, ports))});
  ASSERT_TRUE(waitTaken(ports[1]));
  constexpr int kFrames = 450;
  const outage o = stream(20s, false, kFrames, 1000ms);
  report("chip that never answers its product ID", o);
  EXPECT_EQ(o.answered, kFrames);
  EXPECT_TRUE(wasSaid("Chip answers but not its product-ID request; asking again every 2 s"));
  for (const std::string& line : said) {
    EXPECT_EQ(line.find("Chip does not answer"), std::string::npos) << line;
    EXPECT_EQ(line.find("Chip stopped answering"), std::string::npos) << line;
  }
}

// A chip that already hangs when the daemon starts (after a restart of the daemon during a
// hang, say) is reset, and its port reopened, until it answers.
TEST(chipHungFromTheStart, IsFoundWithinTenSeconds) {
  for (const char* until : {"reset", "reopen"}) {
    SCOPED_TRACE(until);
    tempDir dir;
    process chipsim(builtExecutable("duskvale-chipsim"),
                    {"--deaf-after", "0", "--deaf-until", until});
    const std::optional<std::string> path = chipsim.readLine();
    ASSERT_TRUE(path);
    const auto started = clockType::now();
    process daemon(builtExecutable("duskvale"),
                   {dir.write("c.ini", daemonConfig(*path, freePorts(3)))});
    EXPECT_TRUE(daemon.waitForLine("Product ID: AMBE3003F", 15s)) << "never found";
    std::printf("[ figures  ] chip deaf from the start until %s: found after %.1f s\n", until,
                std::chrono::duration<double>(clockType::now() - started).count());
    EXPECT_LT(clockType::now() - started, 12s);
  }
}

// An adapter that stops taking bytes (the simulator stops reading its terminal) while three
// hosts stream: the port is reopened, the chip rediscovered and restored, and every channel is
// served again, without a restart and without a thread stalling.
TEST_F(watchdogTest, AWedgedAdapterIsReopenedAndEveryChannelServedAgain) {
  const std::string control = dir.path() + "/control";
  start({"--control", control});
  std::array<udpPeer, 3> hosts;
  // Frames sent and answered on each channel once it was served again: a busy machine slows
  // the loop itself, so what shows the service is the share answered, not a count per time.
  std::array<int, 3> sentSinceBack{}, answeredSinceBack{};
  auto streamAll = [&](std::chrono::milliseconds span, std::array<int, 3>& answered,
                       std::array<std::optional<double>, 3>& backAfter,
                       std::optional<clockType::time_point> since) {
    const auto end = clockType::now() + span;
    for (int n = 0; clockType::now() < end; ++n) {
      const auto sent = clockType::now();
      for (int c = 0; c < 3; ++c) {
        hosts[c].sendTo(ports[c], speechFrame(n));
        if (since && backAfter[c]) ++sentSinceBack[c];
      }
      for (int c = 0; c < 3; ++c) {
        while (auto back = hosts[c].receive(c == 0 ? 15ms : 1ms)) {
          if (back->size() <= 5 || (*back)[3] != 0x01) continue;
          ++answered[c];
          if (since && backAfter[c]) ++answeredSinceBack[c];
          // Channel 0x41's host set 49-bit frames; the others kept the start rate.
          const bool ownRate = (*back)[5] == (c == 1 ? kBits49 : 72);
          EXPECT_TRUE(ownRate) << "channel " << c << " answered at another rate";
          if (since && !backAfter[c]) {
            backAfter[c] = std::chrono::duration<double>(clockType::now() - *since).count();
          }
        }
      }
      std::this_thread::sleep_until(sent + 20ms);
    }
  };
  std::array<int, 3> before{}, after{};
  std::array<std::optional<double>, 3> unused, back;
  streamAll(1s, before, unused, std::nullopt);
  for (int c = 0; c < 3; ++c) ASSERT_GT(before[c], 0) << "channel " << c;

  const int fd = open(control.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "wedge\n", 6), 6);
  close(fd);
  ASSERT_EQ(chipsim->readLine(), "wedge");
  const auto wedgedAt = clockType::now();
  // Answers already on their way may still come: the wedge is over once answers come again
  // after a gap.
  std::this_thread::sleep_for(300ms);
  for (auto& h : hosts) {
    while (h.receive(1ms)) {
    }
  }
  streamAll(8s, after, back, wedgedAt);
  for (int c = 0; c < 3; ++c) {
    ASSERT_TRUE(back[c]) << "channel " << c << " not served again";
    std::printf("[ figures  ] wedged adapter: channel %d served again %.2f s after the wedge\n",
                c, *back[c]);
    EXPECT_LT(*back[c], 6.0) << "channel " << c;
    // The frames of the last slot may still be on their way when the stream stops.
    EXPECT_GT(sentSinceBack[c], 50) << "channel " << c;
    EXPECT_GE(answeredSinceBack[c], sentSinceBack[c] * 9 / 10) << "channel " << c;
  }
  while (auto line = daemon->readLine(100ms)) {
    std::printf("[ daemon   ] %s\n", line->c_str());
    said.push_back(*line);
  }
  // Each host has at most two answers owed, so the hosts alone rarely fill the adapter: the
  // chip's watch usually takes the silence for a hang first, and its reset and reopen bring
  // the chip back; a write that found the adapter full would have reopened the port itself.
  EXPECT_TRUE(wasSaid("Chip stopped answering; recovering") ||
              wasSaid("Serial port stopped taking bytes; reopening it"));
  for (const std::string& line : said) EXPECT_EQ(line.find("Thread stalled"), std::string::npos);
  EXPECT_FALSE(daemon->wait(0ms)) << "the daemon ended";
}

}  // namespace
}  // namespace duskvale::testing
