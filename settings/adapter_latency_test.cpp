// The adapter's latency timer as sysfs shows it, read from a tree of the test's own: found by
// the tty's device number, absent for ports without one, and the configuration check's words.
#include "settings/adapter_latency.h"

#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace duskvale::testing {
namespace {

namespace fs = std::filesystem;

TEST(adapterLatencyTest, TheCheckSpeaksOnlyOfATimerTooHighOrUnreadable) {
  struct scenario {
    const char* name;
    const char* linkTarget;  // of dev/char/188:3; nullptr: no entry (a pseudo-terminal)
    const char* timer;       // the attribute's text; nullptr: no attribute
    std::optional<std::string> warning;  // with <attr> for the attribute's path
  };
  const scenario cases[] = {
      {"no entry in sysfs", nullptr, nullptr, std::nullopt},
      {"a device that is no tty", "../../devices/virtual/misc/thing", "16\n", std::nullopt},
      {"a UART without a timer", "../../devices/platform/tty/ttyUSB3", nullptr, std::nullopt},
      {"low latency", "../../devices/platform/tty/ttyUSB3", "1\n", std::nullopt},
      {"2 ms is low enough", "../../devices/platform/tty/ttyUSB3", "2\n", std::nullopt},
      {"the kernel's default", "../../devices/platform/tty/ttyUSB3", "16\n",
       "the adapter holds answers: latency timer 16 ms: answers wait up to that long; write 1 "
       "to <attr> or set it with a udev rule (ATTR{latency_timer}=\"1\"); the daemon asks its "
       "driver for low latency (1 ms) on every open, which a driver may refuse"},
      {"garbage", "../../devices/platform/tty/ttyUSB3", "1x\n",
       "latency timer unreadable: <attr>: not a number of milliseconds: \"1x?\""},
      {"empty", "../../devices/platform/tty/ttyUSB3", "",
       "latency timer unreadable: <attr>: not a number of milliseconds: \"\""},
      {"too long a number", "../../devices/platform/tty/ttyUSB3", "99999\n",
       "latency timer unreadable: <attr>: not a number of milliseconds: \"99999?\""},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    const std::string root = dir.path();
    fs::create_directories(root + "/dev/char");
    fs::create_directories(root + "/devices/platform/tty/ttyUSB3/device");
    fs::create_directories(root + "/devices/virtual/misc/thing/device");
    fs::create_directories(root + "/class/tty");
    fs::create_directory_symlink("../../devices/platform/tty/ttyUSB3", root + "/class/tty/ttyUSB3");
    if (c.linkTarget != nullptr) fs::create_directory_symlink(c.linkTarget, root + "/dev/char/188:3");
    if (c.timer != nullptr) {
      const std::string target = c.linkTarget != nullptr ? c.linkTarget : "../../none";
      std::ofstream(root + "/dev/char/" + target + "/device/latency_timer") << c.timer;
    }
    std::optional<std::string> want = c.warning;
    const std::string attr = root + "/class/tty/ttyUSB3/device/latency_timer";
    if (want && want->find("<attr>") != std::string::npos) {
      want->replace(want->find("<attr>"), 6, attr);
    }
    EXPECT_EQ(adapterLatencyWarning(makedev(188, 3), root), want);
    const adapterLatency read = readAdapterLatency(root, makedev(188, 3));
    if (c.timer != nullptr && std::string(c.timer) == "16\n" && c.warning) {
      EXPECT_EQ(read.what, adapterLatency::kind::timer);
      EXPECT_EQ(read.ms, 16);
      // The path a person would cat is the one sysfs really has.
      EXPECT_TRUE(fs::exists(read.attribute)) << read.attribute;
    }
  }
}

}  // namespace
}  // namespace duskvale::testing
