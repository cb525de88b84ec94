/*
 * Tests how values are escaped and cut for display, and which severities make a report fail, by
 * writing lines through checkNotes and reading them back from the report.
 */
#include "settings/check_report.h"

#include <gtest/gtest.h>

namespace duskvale {
namespace {

TEST(CheckReportTest, ValuesAreShownWithoutControlBytesAndCut) {
  // The lengths 120 and 121 stand on either side of the cut: only the longer one gains the dots.
  struct {
    std::string value;
    std::string shown;
  } cases[] = {
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string(120, 'x'), std::string(120, 'x')},
      {std::string(121, 'x'), std::string(120, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(shownValue(c.value), c.shown) << c.value;
  EXPECT_EQ(quotedValue("a\tb"), "\"a\\x09b\"");
}

TEST(CheckReportTest, OnlyAnErrorOrAnUnservedChannelFailsTheFile) {
  // A named string, because checkNotes keeps a reference to the path and `notes` uses it until the
  // end of the test.
  const std::string path = "c.ini";
  checkReport r;
  checkNotes notes(path, r);
  notes.add(checkReport::severity::setting, "LOG.debug = 0");
  notes.warn(4, "w");
  notes.warnFile("f");
  EXPECT_TRUE(r.passes());
  checkReport lost;
  checkNotes(path, lost).unserved(5, "u");
  EXPECT_FALSE(lost.passes());
  EXPECT_EQ(lost.lines.at(0).text, "c.ini:5: error: u");
  // Added after the first passes() so that the same report is seen to turn from passing to
  // failing.
  notes.fail("e");
  EXPECT_FALSE(r.passes());
  std::vector<std::string> texts;
  for (const auto& l : r.lines) texts.push_back(l.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"LOG.debug = 0", "c.ini:4: warning: w",
                                             "c.ini: warning: f", "c.ini: error: e"}));
}

}  // namespace
}  // namespace duskvale
