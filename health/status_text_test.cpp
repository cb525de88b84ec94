/*
 * Checks the status text against facts and counters filled in by hand. The first test compares the
 * daemon, chip and first port lines to the letter, the second covers a chip about which nothing is
 * known yet, and the third covers durations on their own. The moment of the reading is passed to
 * queryText, so ages come out exact without any waiting.
 */
#include "health/status_text.h"

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using namespace std::chrono_literals;

TEST(StatusTextTest, NamesTheDaemonTheChipAndEachPortWithItsTraffic) {
  statusFacts s;
  s.daemon = {"A", "/etc/duskvale/A.ini", "0.1.0", 1234, "2026-12-18 05:54:27 UTC", 2h + 3min};
  s.chip = {"/dev/ttyUSB1", true, "answering", "AMBE3003F", "V120", 0.123, 0.301, 5s};
  for (size_t i = 0; i < 3; ++i) {
    s.ports[i].channel = static_cast<uint8_t>(0x40 + i);
    s.ports[i].server = "udpServer" + std::to_string(i + 1);
    s.ports[i].port = static_cast<int32_t>(2460 + i);
    s.ports[i].listening = "served";
    s.ports[i].rate = {0x01, 0x30, 0x07, 0x63, 0x40, 0, 0, 0, 0, 0, 0, 0x48};
  }
  s.ports[0].client = "192.0.2.10 port 40000";
  s.ports[0].gainIn = 6;
  s.ports[1].listening = "cannot listen";
  healthFigures f;
  const auto now = std::chrono::steady_clock::time_point(100s);
  channelFigures& c = f.channels[0];
  c.channel = 0x40;
  c.datagramsIn = 1200;
  c.packetsToChip = 1190;
  c.answersToHost = 1195;
  // The five drop counters get five different values, so two of them swapped in the text would
  // fail the comparison.
  c.refusedSenders = 1;
  c.droppedAtLimit = 2;
  c.incompleteDropped = 3;
  c.staleDropped = 4;
  c.answersWithoutClient = 5;
  c.roundTripP50 = 7200us;
  c.roundTripP99 = 9100us;
  c.lastFromHost = now - 300ms;
  // With now at 100 s this moment is 25 s before the clock's zero, and must still read as 2 min 5
  // s ago: a negative count does not mean never.
  c.lastToHost = now - 125s;
  f.channels[1].channel = 0x41;
  f.channels[2].channel = 0x42;

  const std::string text = queryText(s, f, now);
  EXPECT_EQ(text.substr(0, text.find("Port 2461")),
            "Daemon A: Duskvale 0.1.0, pid 1234, up 2 h 3 min, since 2026-12-18 05:54:27 UTC; "
            "configuration /etc/duskvale/A.ini\n"
            "Chip on /dev/ttyUSB1: answering, found; product ID AMBE3003F; version V120; line use "
            "12.3 % to the chip, 30.1 % back over the last 5 s\n"
            "Port 2460 (channel 0x40, udpServer1): served; client 192.0.2.10 port 40000; rate 01 "
            "30 07 63 40 00 00 00 00 00 00 48; gains 6 dB in, 0 dB out\n"
            "  traffic: 1200 datagrams in, 1190 to chip, 1195 to host; round trip p50 7.2 ms p99 "
            "9.1 ms\n"
            "  drops: 1 refused, 2 at the socket's limit, 3 incomplete, 4 stale, 5 without "
            "client\n"
            "  last activity: from the host 0.3 s ago, to the host 2 min 5 s ago\n");
  EXPECT_NE(text.find("Port 2461 (channel 0x41, udpServer2): cannot listen; client none yet;"),
            std::string::npos)
      << text;
  // The last activity of ports 2461 and 2462 was left unset; either one's line satisfies this
  // search.
  EXPECT_NE(text.find("last activity: from the host never, to the host never\n"),
            std::string::npos);
}

TEST(StatusTextTest, ABeginningChipSaysWhatIsNotKnownYet) {
  statusFacts s;
  s.chip = {"/dev/ttyUSB0", false, "starting", "", "", std::nullopt, std::nullopt, 0s};
  const std::string text = queryText(s, healthFigures{}, std::chrono::steady_clock::now());
  EXPECT_NE(text.find("Chip on /dev/ttyUSB0: starting, not found; product ID (not yet); version "
                      "(not yet); line use not measured yet\n"),
            std::string::npos)
      << text;
}

TEST(StatusTextTest, DurationsAsPeopleSayThem) {
  // Two units at most are told and the rest is cut off, not rounded: 2 h 3 min 9 s loses its
  // seconds, and 75 h is 3 times 24 h and 3 h over.
  struct {
    std::chrono::steady_clock::duration d;
    const char* text;
  } cases[] = {
      {42s, "42 s"}, {5min + 3s, "5 min 3 s"}, {2h + 3min + 9s, "2 h 3 min"}, {75h, "3 d 3 h"}};
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text);
}

}  // namespace
}  // namespace duskvale
