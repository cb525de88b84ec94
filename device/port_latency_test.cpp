// Low latency on a USB serial adapter: the request on every open, the timer read back from a
// sysfs tree of the test's own, and the one line (or none) that each adapter, driver and fault
// gives. The port is a real pseudo-terminal opened by the daemon's opener; the driver's answers
// come from a recording stand-in for the serial-flags ioctls, which plays the adapter's driver
// (a driver that honours the request sets the timer to 1 ms, as Linux's FTDI driver does).
#include "device/port_latency.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/serial_engine_test_hooks.h"
#include "device/serial_port.h"
#include "settings/adapter_latency.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/rig.h"

namespace duskvale::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A sysfs tree in a temporary directory in which the tty with device number `rdev` is the USB
// serial port "ttyUSB7", whose adapter shows a latency timer holding `timer` (no attribute at
// all when empty).
class fakeSysfs {
 public:
  fakeSysfs(dev_t rdev, const std::string& timer) {
    const fs::path device = root() + "/class/tty/ttyUSB7/device";
    fs::create_directories(device);
    fs::create_directories(root() + "/dev/char");
    link_ = root() + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev));
    fs::create_directory_symlink("../../class/tty/ttyUSB7", link_);
    if (!timer.empty()) setTimer(timer);
  }
  // Another device number for the same adapter, as after a replug.
  void alsoAt(dev_t rdev) const {
    fs::create_directory_symlink(
        "../../class/tty/ttyUSB7",
        root() + "/dev/char/" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
  }
  std::string root() const { return dir_.path() + "/sys"; }
  std::string attribute() const { return root() + "/class/tty/ttyUSB7/device/latency_timer"; }
  void setTimer(const std::string& text) const { std::ofstream(attribute()) << text; }
  // The adapter is pulled out: its entries go.
  void unplug() const {
    fs::remove(link_);
    fs::remove_all(root() + "/class/tty/ttyUSB7");
  }

 private:
  tempDir dir_;
  std::string link_;
};

// The serial-flags ioctls as a driver answers them, recording each call's flags.
class recordingFlags final : public serialFlags {
 public:
  int getError = 0;  // what TIOCGSERIAL answers; 0: the flags
  int setError = 0;  // what TIOCSSERIAL answers
  int heldFlags = 0;
  std::function<void(int flags)> onSet;  // the driver's doing when it takes new flags

  int get(int, serial_struct& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++gets_;
    if (getError != 0) return getError;
    s = serial_struct{};
    s.flags = heldFlags;
    return 0;
  }
  int set(int, const serial_struct& s) override {
    std::lock_guard<std::mutex> lock(mu_);
    sets_.push_back(s.flags);
    if (setError != 0) return setError;
    heldFlags = s.flags;
    if (onSet) onSet(s.flags);
    return 0;
  }
  int gets() {
    std::lock_guard<std::mutex> lock(mu_);
    return gets_;
  }
  std::vector<int> sets() {
    std::lock_guard<std::mutex> lock(mu_);
    return sets_;
  }

 private:
  std::mutex mu_;
  int gets_ = 0;
  std::vector<int> sets_;
};

dev_t deviceNumber(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_rdev;
}

// Opens `path` with the daemon's opener and `latency`; what the console said meanwhile.
std::string openSaying(const std::string& path, portLatency& latency) {
  std::unique_ptr<serialPort> port;
  CaptureStdout();
  failure f = openTermiosPortWith(path, 921600, port, latency);
  std::string said = GetCapturedStdout();
  EXPECT_FALSE(f) << f->text;  // nothing about latency ever fails an open
  EXPECT_NE(port, nullptr);
  return said;
}

// Each adapter, driver and fault: the request is made (unless the flag was set already), and
// at most one line is said. `timer` is the attribute's text before the open ("" for none).
TEST(portLatencyTest, EachAdapterAndFaultGivesAtMostOneLine) {
  constexpr int kLow = ASYNC_LOW_LATENCY;
  struct scenario {
    const char* name;
    std::string timer;
    int getError, setError, heldFlags;
    bool honours;        // the driver sets the timer to 1 ms when asked
    bool unplugOnSet;    // the adapter goes between the request and the read-back
    std::string garble;  // the attribute's text after the request, when not empty
    std::vector<int> sets;
    std::string said;    // with <dev> and <attr> for the paths
  };
  const std::string advice =
      "<dev> latency timer 16 ms: answers wait up to that long; write 1 to <attr> or set it "
      "with a udev rule (ATTR{latency_timer}=\"1\")";
  const std::vector<scenario> cases = {
      {"honoured", "16\n", 0, 0, 0, true, false, "", {kLow}, ""},
      {"ignored by the driver", "16\n", 0, 0, 0, false, false, "", {kLow},
       "Serial adapter holds answers: " + advice + "\n"},
      {"refused, timer still 16", "16\n", 0, EPERM, 0, false, false, "", {kLow},
       "Serial adapter holds answers: " + advice +
           " (its driver refused low latency: operation not permitted)\n"},
      {"refused, timer set by udev", "1\n", 0, EPERM, 0, false, false, "", {kLow}, ""},
      {"asked before: not asked again", "1\n", 0, 0, kLow, false, false, "", {}, ""},
      {"timer of 2 ms is low enough", "2\n", 0, 0, 0, false, false, "", {kLow}, ""},
      {"no timer, request refused", "", 0, EIO, 0, false, false, "", {kLow},
       "Serial adapter refused low latency: <dev>: input/output error\n"},
      {"no timer, no serial flags (a pty)", "", ENOTTY, 0, 0, false, false, "", {}, ""},
      {"unplugged before the read-back", "16\n", 0, 0, 0, false, true, "", {kLow}, ""},
      {"garbage in the attribute", "16\n", 0, 0, 0, false, false, "sixteen\n", {kLow},
       "Serial adapter latency timer unreadable: <attr>: not a number of milliseconds: "
       "\"sixteen?\"\n"},
      {"attribute cannot be read", "16\n", 0, 0, 0, false, false, "/dir", {kLow},
       "Serial adapter latency timer unreadable: <attr>: is a directory\n"},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    ptyPair pty;
    fakeSysfs sysfs(deviceNumber(pty.slavePath()), c.timer);
    recordingFlags driver;
    driver.getError = c.getError;
    driver.setError = c.setError;
    driver.heldFlags = c.heldFlags;
    driver.onSet = [&](int flags) {
      if (c.honours && (flags & ASYNC_LOW_LATENCY) != 0) sysfs.setTimer("1\n");
      if (c.unplugOnSet) sysfs.unplug();
      if (c.garble == "/dir") {
        fs::remove(sysfs.attribute());
        fs::create_directory(sysfs.attribute());
      } else if (!c.garble.empty()) {
        sysfs.setTimer(c.garble);
      }
    };
    portLatency latency(driver, sysfs.root());
    std::string said = c.said;
    for (auto [key, value] : {std::pair<std::string, std::string>{"<dev>", pty.slavePath()},
                              {"<attr>", sysfs.attribute()}}) {
      for (size_t at; (at = said.find(key)) != std::string::npos;) said.replace(at, key.size(), value);
    }
    EXPECT_EQ(openSaying(pty.slavePath(), latency), said);
    EXPECT_EQ(driver.gets(), 1);
    EXPECT_EQ(driver.sets(), c.sets);
  }
}

// A pseudo-terminal with the kernel's own ioctls and the machine's sysfs: no serial flags, no
// timer, not a word.
TEST(portLatencyTest, APseudoTerminalIsQuiet) {
  ptyPair pty;
  portLatency latency(kernelSerialFlags(), "/sys");
  EXPECT_EQ(openSaying(pty.slavePath(), latency), "");
  serial_struct s{};
  std::unique_ptr<serialPort> port;
  ASSERT_FALSE(openTermiosPortWith(pty.slavePath(), 921600, port, latency));
  EXPECT_EQ(kernelSerialFlags().get(termiosPortFd(*port), s), ENOTTY);
}

// The engine asks on its first open and again on each reopen, since a replugged adapter has
// forgotten; a timer that stays too high is said once, not on every reopen.
TEST(portLatencyTest, TheEngineAsksOnOpenAndOnEveryReopenAndSaysItOnce) {
  ptyPair pty;
  tempDir dir;
  const std::string link = dir.path() + "/chip";
  ASSERT_EQ(symlink(pty.slavePath().c_str(), link.c_str()), 0);
  fakeSysfs sysfs(deviceNumber(pty.slavePath()), "16\n");
  recordingFlags driver;  // takes the flag and does nothing with it
  portLatency latency(driver, sysfs.root());
  CaptureStdout();
  rig r(rigOptions().realPort(link).portOpenedBy(
      [&](const std::string& path, int32_t baud, std::unique_ptr<serialPort>& out) {
        return openTermiosPortWith(path, baud, out, latency);
      }));
  const std::string warning = "Serial adapter holds answers: " + link +
                              " latency timer 16 ms: answers wait up to that long; write 1 to " +
                              sysfs.attribute() +
                              " or set it with a udev rule (ATTR{latency_timer}=\"1\")\n";
  EXPECT_EQ(GetCapturedStdout(), warning);
  EXPECT_EQ(driver.sets(), std::vector<int>{ASYNC_LOW_LATENCY});

  // Unplugged and back: the adapter's driver starts without the flag again.
  pty.closeMaster();
  CaptureStdout();
  EXPECT_EQ(r.readStep(), 1000ms);
  ASSERT_TRUE(serialEngine::testHooks::lost(r.serial()));
  ptyPair again;
  driver.heldFlags = 0;
  ASSERT_EQ(unlink(link.c_str()), 0);
  ASSERT_EQ(symlink(again.slavePath().c_str(), link.c_str()), 0);
  sysfs.alsoAt(deviceNumber(again.slavePath()));
  EXPECT_EQ(serialEngine::testHooks::reopenOnce(r.serial()), 0ms);
  EXPECT_EQ(GetCapturedStdout(),
            "Serial port lost: Port has been closed\nSerial port reopened: 0 packets dropped\n");
  EXPECT_EQ(driver.sets(), (std::vector<int>{ASYNC_LOW_LATENCY, ASYNC_LOW_LATENCY}));

  // Reopened for a chip that does not answer: looked at again, and the same adapter still
  // holds the flag, so nothing more is asked or said.
  const int gets = driver.gets();
  CaptureStdout();
  EXPECT_TRUE(r.serial().reopenForRecovery());
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(driver.gets(), gets + 1);
  EXPECT_EQ(driver.sets(), (std::vector<int>{ASYNC_LOW_LATENCY, ASYNC_LOW_LATENCY}));
}

}  // namespace
}  // namespace duskvale::testing
