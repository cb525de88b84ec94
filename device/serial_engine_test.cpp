// The serial engine's own rules on the rig's in-memory line: a write without a port, the
// reader's steps and pauses, and how the engine hands on what its reassembler completes
// (packet/reassembler.h, tested there), seen where device control and frame conversion send it
// (the hosts). The real tty is in serial_port_test.cpp.
#include "device/serial_engine_test_hooks.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/debug_log.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;


// The hosts of all three servers are clients: a 1-byte datagram each, never parsed.
void connectHosts(rig& r) {
  for (int n = 1; n <= 3; ++n) r.fromHost(n, {0x00});
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(writeTest, WithoutAPortPrintsComportIsNil) {
  rig r(rigOptions().unopened());
  CaptureStdout();
  r.serial().write(forwarded({1, 2, 3}));
  EXPECT_EQ(GetCapturedStdout(), "Comport is nil\n");
  EXPECT_EQ(r.toChip(), bytes{});
}


// ---------------------------------------------------------------------------------------------
// Reading

TEST(readTest, PacketsSplitOverReadsAreHandedOnOnceWhole) {
  rig r;
  connectHosts(r);
  const bytes a = forwarded({0xA1, 0xA2, 0xA3});
  const bytes b = forwarded({0xB1});
  r.fromChip(bytes(a.begin(), a.begin() + 3));
  EXPECT_FALSE(r.toHost(1));

  r.fromChip(concat({bytes(a.begin() + 3, a.end()), b}));
  EXPECT_EQ(r.toHost(1), a);
  EXPECT_EQ(r.toHost(1), b);
  EXPECT_FALSE(r.toHost(1));
}

// With debugging on, each packet from the chip gets a line naming its channel: a data packet
// by its channel field, a control reply by the channel whose request it answers; a data packet
// for no channel also gets the reason it went no further.
TEST(readTest, EachPacketFromTheChipIsLoggedWithItsChannel) {
  rig r;
  connectHosts(r);
  {
    writerLock lock(infoMu);
    info.debug = true;
  }
  debugLog log;
  r.fromHost(2, {0x61, 0x00, 0x01, 0x00, 0x30});  // a product-ID request from channel 0x41
  r.fromChip(concat({{0x61, 0x00, 0x02, 0x00, 0x30, 0x41},  // its answer
                     {0x61, 0x00, 0x02, 0x01, 0x42, 0x33},  // channel data of 0x42
                     {0x61, 0x00, 0x02, 0x01, 0x47, 0x44}}));  // of no channel
  EXPECT_EQ(log.messages(), std::vector<std::string>({
                                "From udpServer2 127.0.0.1 port 40001    :61 00 01 00 30 ",
                                "To chip   0x41 :61 00 01 00 41 ",
                                "To chip   0x41 :61 00 04 00 3F 00 2F 14 ",
                                "To chip   0x41 :61 00 01 00 41 ",
                                "To chip   0x41 :61 00 01 00 30 ",
                                "From chip 0x41 :61 00 02 00 30 41 ",
                                // the first product ID heard: packet mode, the daemon's own
                                "To chip   own  :61 00 07 00 34 05 00 00 07 00 00 ",
                                "To chip   own  :61 00 04 00 3F 00 2F 14 ",
                                "To host udpServer2 127.0.0.1 port 40001 :61 00 02 00 30 41 ",
                                "From chip 0x42 :61 00 02 01 42 33 ",
                                "To host udpServer3 127.0.0.1 port 40001 :61 00 01 01 33 ",
                                "From chip none :61 00 02 01 47 44 ",
                                "Dropped chip :no such channel: 61 00 02 01 47 44 ",
                            }));
  writerLock lock(infoMu);
  info.debug = false;
}

// Bytes of the chip's stream that begin no packet are counted in a line of their own, once the
// read they came in has been handed on, and the packet after them is still read.
TEST(readTest, StrayBytesFromTheChipSayHowManyWentNowhere) {
  rig r;
  connectHosts(r);
  {
    writerLock lock(infoMu);
    info.debug = true;
  }
  debugLog log;
  r.fromChip(concat({{0x00, 0x13, 0x37}, {0x61, 0x00, 0x02, 0x01, 0x42, 0x33}}));
  EXPECT_EQ(log.messages(), std::vector<std::string>({
                                "From chip 0x42 :61 00 02 01 42 33 ",
                                "To host udpServer3 127.0.0.1 port 40001 :61 00 01 01 33 ",
                                "Dropped chip :3 bytes that make no packet",
                            }));
  writerLock lock(infoMu);
  info.debug = false;
}

TEST(readTest, AnEmptyReadRestsTenMilliseconds) {
  rig r;
  EXPECT_EQ(r.readStep(), 10ms);
  EXPECT_FALSE(serialEngine::testHooks::lost(r.serial()));
  EXPECT_FALSE(serialEngine::testHooks::readError(r.serial()));
}

TEST(readTest, ReadErrorsBackOffUpToASecondAndOnlyTheFirstIsKept) {
  rig r;
  connectHosts(r);
  // A port that fails every read at once (as a directory would) must not cost a whole core.
  for (int ms : {10, 20, 40, 80, 160, 320, 640, 1000, 1000}) {
    r.chip().failRead(EISDIR);
    EXPECT_EQ(r.readStep(), std::chrono::milliseconds(ms));
  }
  r.chip().failRead(EBADF);
  EXPECT_EQ(r.readStep(), 1000ms);
  ASSERT_TRUE(serialEngine::testHooks::readError(r.serial()));
  EXPECT_EQ(serialEngine::testHooks::readError(r.serial())->text, "is a directory");
  EXPECT_FALSE(serialEngine::testHooks::lost(r.serial()));

  // A successful read ends the back-off.
  const bytes p = forwarded({0x42});
  r.fromChip(p);
  EXPECT_EQ(r.toHost(1), p);

  r.chip().failRead(EISDIR);
  EXPECT_EQ(r.readStep(), 10ms);
}

// ---------------------------------------------------------------------------------------------
// Reassembly

struct delivery {
  int host;  // 1, 2, 3: the host of udpServer1..3, channels 0x40, 0x41, 0x42
  bytes packet;
};

struct decodeCase {
  const char* name;
  bytes stream;
  std::vector<delivery> want;
};

bytes repeat(size_t n, uint8_t from) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

std::vector<decodeCase> decodeCases() {
  const bytes p1 = forwarded({0x01});
  const bytes p2 = forwarded({0x02, 0x22});
  bytes big = {0x61, 0x01, 0x46, 0x00, 0x0A};  // 330 bytes, the largest that completes
  bytes fill325 = repeat(325, 0x61);
  big.insert(big.end(), fill325.begin(), fill325.end());
  bytes speech = {0x61, 0x01, 0x43, 0x02, 0x41, 0x00, 0xA0};
  bytes samples = repeat(320, 0x10);
  speech.insert(speech.end(), samples.begin(), samples.end());
  bytes speechToHost = {0x61, 0x01, 0x42, 0x02, 0x00, 0xA0};
  speechToHost.insert(speechToHost.end(), samples.begin(), samples.end());

  return {
      {"stray byte before a packet", concat({{0x00}, forwarded({0x40})}), {{1, forwarded({0x40})}}},
      {"two packets back to back", concat({p1, p2}), {{1, p1}, {1, p2}}},
      {"330 bytes complete", big, {{1, big}}},
      {"channel data to its channel's host",
       {0x61, 0x00, 0x04, 0x01, 0x42, 0xAA, 0xBB, 0xCC},
       {{3, {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}}}},
      {"speech to its channel's host", speech, {{2, speechToHost}}},
  };
}

TEST(decodeTest, HandsOnExactlyTheWholePacketsOfAStream) {
  // Every stream is followed by this packet: it must come next, so nothing was handed on
  // twice or too early and the reassembler was back between packets.
  const bytes sentinel = forwarded({0xEE, 0xEE});
  // Byte by byte, and in reads of several lengths (0: the whole stream in one read).
  for (size_t run : {size_t{1}, size_t{0}, size_t{3}, size_t{64}}) {
    for (const decodeCase& c : decodeCases()) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(run));
      rig r;  // a fresh engine: a fresh reassembler
      connectHosts(r);
      r.fromChip(concat({c.stream, sentinel}), run);
      for (const delivery& d : c.want) EXPECT_EQ(r.toHost(d.host), d.packet);
      EXPECT_EQ(r.toHost(1), sentinel);
      for (int n = 1; n <= 3; ++n) EXPECT_FALSE(r.toHost(n)) << "more for host " << n;
    }
  }
}

TEST(decodeTest, AnUnknownTypeIsReportedOnceAndTheNextPacketIsFine) {
  rig r;
  connectHosts(r);
  const bytes after = forwarded({0x07});
  CaptureStdout();
  r.fromChip({0x61, 0x00, 0x02, 0x03, 0xAA, 0xBB});
  r.fromChip({0x61, 0x00, 0x00, 0x07});  // header only: complete after its fourth byte
  std::string printed = GetCapturedStdout();
  EXPECT_EQ(printed, "Serial parse issue\nSerial parse issue\n");
  r.fromChip(after);
  EXPECT_EQ(r.toHost(1), after);
  EXPECT_FALSE(r.toHost(1));
}

}  // namespace
}  // namespace duskvale::testing
