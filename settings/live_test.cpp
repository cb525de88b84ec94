#include "settings/live.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

ipAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

class liveTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = copyOfInfo(); }
  void TearDown() override {
    writerLock lock(infoMu);
    info = saved_;
  }
  static infoState copyOfInfo() {
    readerLock lock(infoMu);
    return info;
  }

 private:
  infoState saved_;
};

// Every write to info is seen by the next read, on the writer's thread and on another that had
// already taken its copies, whichever of the three values it changed.
TEST_F(liveTest, AWriteIsSeenByTheNextReadOnEveryThread) {
  const ipAddress host = mapped(192, 0, 2, 10), other = mapped(192, 0, 2, 11);
  rateSlot rate = kDefaultRate;
  rate.back() = 0x31;
  auto readOn = [](auto read) {
    decltype(read()) out{};
    std::thread([&] { out = read(); }).join();
    return out;
  };
  (void)liveView();  // this thread's copies taken before the writes
  {
    writerLock lock(infoMu);
    info.debug = true;
    info.allowedIPs = {host};
    info.ratep2 = rate;
  }
  EXPECT_TRUE(liveView().debug);
  EXPECT_TRUE(allows(liveView(), host.data()));
  EXPECT_FALSE(allows(liveView(), other.data()));
  EXPECT_EQ(rateOf(kChannel1), rate);
  EXPECT_EQ(rateOf(kChannel0), kDefaultRate);
  EXPECT_EQ(rateOf(0x43), kDefaultRate);
  EXPECT_TRUE(readOn([] { return liveView().debug; }));
  EXPECT_EQ(readOn([] { return rateOf(kChannel1); }), rate);
  {
    writerLock lock(infoMu);
    info.debug = false;
    info.allowedIPs.clear();  // empty: everybody
  }
  EXPECT_FALSE(liveView().debug);
  EXPECT_TRUE(allows(liveView(), other.data()));
}

// Readers on several threads while a writer changes the rates and the list: every copy a reader
// sees is one the writer wrote whole (all twelve bytes of a rate from one write, the list's
// entries from one write). Under ThreadSanitizer this also shows that no reader touches what the
// writer writes without the lock.
TEST_F(liveTest, ReadersSeeOnlyWholeWritesWhileAWriterWrites) {
  constexpr int kWrites = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto reader = [&] {
    while (!done.load()) {
      const liveSettings& l = liveView();
      const rateSlot r = l.rates[2];
      for (uint8_t b : r) {
        if (b != r[0] && !(r == kDefaultRate)) torn.fetch_add(1);
      }
      if (!l.allowedIPs.empty() &&
          l.allowedIPs.front().address[15] != l.allowedIPs.back().address[15]) {
        torn.fetch_add(1);
      }
    }
  };
  std::thread a(reader), b(reader);
  for (int i = 1; i <= kWrites; ++i) {
    const auto v = static_cast<uint8_t>(i);
    writerLock lock(infoMu);
    info.ratep3.fill(v);
    info.allowedIPs = {mapped(10, 0, 0, v), mapped(10, 0, 1, v)};
    info.debug = (i & 1) != 0;
  }
  done.store(true);
  a.join();
  b.join();
  EXPECT_EQ(torn.load(), 0);
  rateSlot last;
  last.fill(static_cast<uint8_t>(kWrites));
  EXPECT_EQ(rateOf(kChannel2), last);  // the last write, on a thread that read before it
}

}  // namespace
}  // namespace duskvale
