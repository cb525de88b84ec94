// The line's turns among real threads, on the rig's in-memory line kept at 921600 baud: what
// the scheduler's tables cannot show, that a writer asleep for its turn is woken by the chip's
// answer, and only once the reader has handed that answer on to its host.
#include "device/line_turns.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "device/serial_engine_test_hooks.h"
#include "tests/support/chip_packets.h"
#include "health/counters.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;

// The in-memory chip straight on the line (a pseudo-terminal's view: no output queue shown), or
// behind a USB serial adapter whose transmit buffer hides 256 bytes of the queue from the port
// and whose answers come in its 62-byte packets: the turns must not lean on what the port shows.
class lineTurnsTest : public ::testing::TestWithParam<bool> {};

// Channel 0x40 is owed two answers, so its third packet waits. The chip's answer to the first
// wakes it; by the time it has written, the answer is at its host, and the round trip counted
// is the first packet's.
TEST_P(lineTurnsTest, AWaitingWriterGoesOnceItsAnswerHasReachedItsHost) {
  resetCounters();
  rig r(rigOptions().paced().usbAdapter(GetParam()));
  r.fromHost(1, bytes{0x00});  // host 1 is channel 0x40's client
  while (r.toHost(1)) {
  }
  const auto firstAsked = std::chrono::steady_clock::now();
  r.serial().write(speech(0x40), 0x40);
  r.serial().write(speech(0x40), 0x40);
  // Both reach the chip two wire times (7.1 ms) after the first write; the bound counts the
  // answers owed for packets the chip has.
  std::this_thread::sleep_for(20ms);
  r.toChip();

  std::optional<bytes> atHostWhenWritten;
  std::thread writer([&] {
    r.serial().write(speech(0x40), 0x40);
    atHostWhenWritten = r.toHost(1);
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (serialEngine::testHooks::writersWaiting(r.serial()) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(serialEngine::testHooks::writersWaiting(r.serial()), 1);
  EXPECT_EQ(r.toChip(), bytes{}) << "the third packet went while two answers were owed";

  r.fromChip(channelData(0x40));
  const auto answered = std::chrono::steady_clock::now();
  writer.join();
  EXPECT_TRUE(atHostWhenWritten) << "the writer took the line before the answer was handed on";
  EXPECT_EQ(r.toChip(), speech(0x40));
  const healthFigures f = readCounters();
  EXPECT_EQ(f.channels[0].roundTrips, 1u);
  EXPECT_GE(f.channels[0].roundTripTotal, 20ms);
  EXPECT_LE(f.channels[0].roundTripTotal, answered - firstAsked);
  resetCounters();
}

INSTANTIATE_TEST_SUITE_P(line, lineTurnsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "BehindAUsbAdapter" : "Direct";
                         });

}  // namespace
}  // namespace duskvale::testing
