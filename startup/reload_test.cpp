#include "startup/reload.h"

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/info.h"
#include "tests/support/process.h"

namespace duskvale {
namespace {

using testing::tempDir;

// A daemon as started from `kStarted`, whose hosts have since set a rate and whose chip has
// been found; each test reloads a file of its own over it.
class reloadConfigTest : public ::testing::Test {
 protected:
  static constexpr const char* kStarted =
      "[SERIAL]\ncomport = /dev/a\n[SECURITY]\nallowfrom = 192.0.2.1\n"
      "[DUSKVALE]\nudpport1 = 3000\nudpport2 = 3001\nudpport3 = 3002\nrtpriority = 20\n";

  void SetUp() override {
    {
      readerLock lock(infoMu);
      saved_ = info;
    }
    {
      writerLock lock(infoMu);
      info = infoState{};
    }
    path = dir.write("c.ini", kStarted);
    ASSERT_FALSE(parseConfig(path));
    writerLock lock(infoMu);
    info.ratep2.back() = 0x31;
    info.ambeFound = true;
    info.currentChannel = kChannel2;
  }
  void TearDown() override {
    writerLock lock(infoMu);
    info = saved_;
  }
  static infoState now() {
    readerLock lock(infoMu);
    return info;
  }

  tempDir dir;
  std::string path;

 private:
  infoState saved_;
};

std::vector<std::string> texts(const std::vector<reloadLine>& lines) {
  std::vector<std::string> out;
  for (const reloadLine& l : lines) out.push_back(l.text);
  return out;
}

// Each setting that cannot change while the daemon runs is named with its new and its running
// value, and left as it runs; the allow list of the same file takes effect; what the hosts and
// the chip set is kept.
TEST_F(reloadConfigTest, WhatNeedsARestartIsNamedAndLeftAsItRuns) {
  struct restartCase {
    const char* key;  // as the file writes it, in [DUSKVALE] unless it is comport
    const char* value;
    const char* named;
  } cases[] = {
      {"comport", "/dev/b", "SERIAL.comport = /dev/b (running /dev/a)"},
      {"udpport2", "4001", "DUSKVALE.udpport2 = 4001 (running 3001)"},
      {"bindaddress", "127.0.0.1", "DUSKVALE.bindaddress = 127.0.0.1 (running )"},
      {"rtpriority", "0", "DUSKVALE.rtpriority = 0 (running 20)"},
  };
  for (const restartCase& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string line = std::string(c.key) + " = " + c.value + "\n";
    const bool serial = std::string(c.key) == "comport";
    dir.write("c.ini", std::string(kStarted) + "[SECURITY]\nallowfrom = 192.0.2.2\n" +
                           (serial ? "[SERIAL]\n" : "[DUSKVALE]\n") + line);
    const std::vector<reloadLine> lines = reloadConfig(path);
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(texts(lines));
    EXPECT_EQ(lines[0].text,
              "Configuration reloaded: SECURITY.allowfrom = 192.0.2.1 192.0.2.2 (was 192.0.2.1)");
    EXPECT_EQ(
        lines[1].text,
        std::string("Configuration change needs a restart, running on as started: ") + c.named);
    EXPECT_EQ(lines[1].priority, consolePriority::warning);

    const infoState s = now();
    EXPECT_EQ(s.myCOMPort, "/dev/a");
    EXPECT_EQ(s.udpPort2, 3001);
    EXPECT_EQ(s.bindAddress, "");
    EXPECT_EQ(s.rtPriority, 20);
    EXPECT_EQ(s.allowedIPs.size(), 2u);
    EXPECT_EQ(s.ratep2.back(), 0x31);
    EXPECT_TRUE(s.ambeFound);
    EXPECT_EQ(s.currentChannel, kChannel2);
    // Back to the start's list for the next case.
    dir.write("c.ini", kStarted);
    reloadConfig(path);
  }
}

// A file that cannot be read is refused in one line with its reason, and nothing of `info`
// changes, not even what the file got to before its fault.
TEST_F(reloadConfigTest, AFileThatCannotBeReadChangesNothing) {
  const infoState before = now();
  dir.write("c.ini", "[SECURITY]\nallowfrom = 192.0.2.9\n[DUSKVALE]\nudpport1 = 1\n[LOG]\n; " +
                         std::string(70000, 'x') + "\n");
  const std::vector<reloadLine> lines = reloadConfig(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].priority, consolePriority::fault);
  EXPECT_EQ(lines[0].text.rfind("Configuration reload refused, running on as before: ", 0), 0u)
      << lines[0].text;
  const infoState after = now();
  EXPECT_EQ(after.allowedIPs, before.allowedIPs);
  EXPECT_EQ(after.udpPort1, before.udpPort1);
  EXPECT_EQ(after.debug, before.debug);
}

// An allow list of which nothing is usable refuses everybody after a reload too, and says so.
TEST_F(reloadConfigTest, AnUnusableAllowListRefusesEverybodyAndSaysSo) {
  dir.write("c.ini",
            "[SERIAL]\ncomport = /dev/a\n[SECURITY]\nallowfrom = localhost\n"
            "[DUSKVALE]\nudpport1 = 3000\nudpport2 = 3001\nudpport3 = 3002\n");
  const std::vector<std::string> lines = texts(reloadConfig(path));
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Configuration reloaded: SECURITY.allowfrom = (none usable: every host is "
            "refused) (was 192.0.2.1)");
  EXPECT_EQ(lines[1], "No usable SECURITY.allowfrom address: every host is refused");
  EXPECT_EQ(now().allowedIPs, std::vector<allowedNet>{kNoSender});
}

}  // namespace
}  // namespace duskvale
