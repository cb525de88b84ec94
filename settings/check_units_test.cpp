/*
 * Tests how a configuration path is matched to the service unit that reads it, how paths are
 * compared, and what the installed layout holds. The first test builds a real directory and its
 * own layout, so its results do not depend on the machine; the last asks for the machine's layout.
 */
#include "settings/check_units.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace duskvale {
namespace {

TEST(CheckUnitsTest, EachConfigurationOfTheUnitsDirectoryHasItsUnit) {
  testing::tempDir dir;
  const std::string etc = dir.path() + "/etc";
  // Must come before the lookups: a layout whose directory is missing matches no unit.
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  const serviceLayout layout{etc, "/var/log", "/run", 1024};
  struct {
    std::string path;
    std::optional<serviceUnit> unit;
  } cases[] = {
      {etc + "/config.ini",
       serviceUnit{"duskvale.service", "/var/log/duskvale", "/run/duskvale", 1024}},
      {etc + "/chip-2.ini", serviceUnit{"duskvale@chip-2.service", "/var/log/duskvale/chip-2",
                                        "/run/duskvale-chip-2", 1024}},
      {etc + "/../etc/./a_b.ini",
       serviceUnit{"duskvale@a_b.service", "/var/log/duskvale/a_b", "/run/duskvale-a_b", 1024}},
      // An instance named "a b" would read a\x20b.ini: this file no unit reads.
      {etc + "/a b.ini", std::nullopt},
      {etc + "/.ini", std::nullopt},
      {etc + "/config.conf", std::nullopt},
      {dir.path() + "/config.ini", std::nullopt},
      {"config.ini", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<serviceUnit> got = unitReading(c.path, layout);
    // Has to stop the test on a mismatch: a unit found where none is expected would make the lines
    // below dereference an empty c.unit.
    ASSERT_EQ(got.has_value(), c.unit.has_value()) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->name, c.unit->name) << c.path;
    EXPECT_EQ(got->logsDirectory, c.unit->logsDirectory) << c.path;
    EXPECT_EQ(got->runtimeDirectory, c.unit->runtimeDirectory) << c.path;
    EXPECT_EQ(got->unprivilegedPortStart, c.unit->unprivilegedPortStart) << c.path;
  }
  // No such directory: no unit reads anything.
  EXPECT_FALSE(unitReading(dir.path() + "/gone/config.ini",
                           serviceLayout{dir.path() + "/gone", "/var/log", "/run", 1024}));
}

TEST(CheckUnitsTest, BelowComparesWholeNames) {
  EXPECT_TRUE(isBelow("/var/log/duskvale/a.log", "/var/log/duskvale"));
  EXPECT_TRUE(isBelow("/var/log/duskvale", "/var/log/duskvale"));
  // "duskvale2" begins with the same characters, so a plain prefix test would wrongly accept it.
  EXPECT_FALSE(isBelow("/var/log/duskvale2/a.log", "/var/log/duskvale"));
  EXPECT_FALSE(isBelow("/var/log/a.log", "/var/log/duskvale"));
  // An empty directory holds nothing, though every string begins with the empty one.
  EXPECT_FALSE(isBelow("/var/log/a.log", ""));
}

TEST(CheckUnitsTest, TheInstalledLayoutIsTheUnitsOwn) {
  const serviceLayout layout = installedLayout();
  EXPECT_EQ(layout.logsRoot, "/var/log");
  EXPECT_EQ(layout.runtimeRoot, "/run");
  // The number may differ between machines, so only its sign is checked.
  EXPECT_GE(layout.unprivilegedPortStart, 0);
  EXPECT_FALSE(layout.configDir.empty());
}

}  // namespace
}  // namespace duskvale
