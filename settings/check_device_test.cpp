#include "settings/check_device.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "tests/support/config_check.h"

namespace duskvale {
namespace {

TEST_F(ConfigCheckTest, ASerialDeviceTheDaemonCannotUseIsNamed) {
  const std::string plain = dir_.write("plain", "x");
  struct {
    std::string comport;
    std::string error;
  } cases[] = {
      {"", "c.ini: error: SERIAL.comport is empty: the daemon would not start"},
      {"/dev/ttyUSB0 # the chip",
       "c.ini: error: SERIAL.comport /dev/ttyUSB0 # the chip: no such file or directory: the "
       "daemon "
       "would not start"},
      {plain,
       "c.ini: error: SERIAL.comport " + plain + ": not a terminal: the daemon would not start"},
      {dir_.path(), "c.ini: error: SERIAL.comport " + dir_.path() +
                        ": is a directory, not a serial device: the daemon would not start"},
      {"/dev/null",
       "c.ini: error: SERIAL.comport /dev/null: not a terminal: the daemon would not start"},
  };
  for (const auto& c : cases) {
    checkReport r = check("[SERIAL]\ncomport = " + c.comport + "\n");
    EXPECT_EQ(texts(r, severity::error), std::vector<std::string>{c.error}) << all(r);
    EXPECT_FALSE(r.passes());
  }
}

// Root passes every permission test, so the check runs in a child that has given up root for
// uid 65534: a device it may not open read-write is an error naming the user; one it may open
// passes. The device is never opened, so its lines stay as they are.
TEST_F(ConfigCheckTest, ADeviceTheUserCannotOpenReadWriteIsAnError) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string file = dir_.write("c.ini", withChip(""));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  const std::string& device = chip_.slavePath();
  // The errors as the child sees them, or nothing when privileges cannot be dropped here.
  auto errorsAsNobody = [&]() -> std::optional<std::string> {
    std::optional<std::string> out = testing::outputOfChild(
        [&] {
          std::string text;
          for (const auto& l : checkConfig(file).lines) {
            if (l.level == severity::error) text += local(l.text) + "\n";
          }
          return text;
        },
        /*asNobody=*/true);
    return out;
  };
  struct {
    mode_t mode;
    std::string errors;
  } cases[] = {
      {0600, "c.ini: error: SERIAL.comport " + device +
                 ": cannot be opened for reading and writing by user nobody (uid 65534): "
                 "permission denied: the daemon would not start as this user\n"},
      {0644, "c.ini: error: SERIAL.comport " + device +
                 ": cannot be opened for reading and writing by user nobody (uid 65534): "
                 "permission denied: the daemon would not start as this user\n"},
      {0666, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
    const std::optional<std::string> errors = errorsAsNobody();
    if (!errors) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(*errors, c.errors) << std::oct << c.mode;
  }
}

}  // namespace
}  // namespace duskvale
