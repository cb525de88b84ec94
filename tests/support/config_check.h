// The configuration check's tests: a fixture that writes a configuration file into a fresh
// directory, runs the check on it and shows its lines with the directory left out
// ("c.ini:4: warning: ..."). Its serial device is a pseudo-terminal of the test's own.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/config_check.h"
#include "settings/info.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"

namespace duskvale {

class ConfigCheckTest : public ::testing::Test {
 protected:
  using severity = checkReport::severity;

  // One file's line the check must print, and whether the file passes.
  struct lineCase {
    const char* name;
    std::string rest;  // after the SERIAL section naming the chip
    std::string line;
    bool passes;
  };

  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    writerLock lock(infoMu);
    info = infoState{};
  }
  // A configuration whose serial device is the test's pseudo-terminal, then `rest`.
  std::string withChip(const std::string& rest) {
    return "[SERIAL]\ncomport = " + chip_.slavePath() + "\n" + rest;
  }
  checkReport check(const std::string& content) {
    reset();
    return checkConfig(dir_.write("c.ini", content), testLayout());
  }

  // The packaged units' places, in the test's directory: configurations in etc/, logs below
  // log/ and running state below run/; ports from 1024 on need no privilege.
  serviceLayout testLayout() const {
    return {dir_.path() + "/etc", dir_.path() + "/log", dir_.path() + "/run", 1024};
  }
  // A configuration `name` where the units look for theirs; its path.
  std::string unitFile(const std::string& name, const std::string& content) {
    reset();
    ::mkdir((dir_.path() + "/etc").c_str(), 0755);
    return dir_.write("etc/" + name, content);
  }

  // Each case's file, checked, holds its line and passes or not as the case says.
  void expectLines(const std::vector<lineCase>& cases) {
    for (const lineCase& c : cases) {
      checkReport r = check(withChip(c.rest));
      const std::string text = all(r);
      EXPECT_NE(text.find("\n" + c.line + "\n"), std::string::npos) << c.name << ":\n" << text;
      EXPECT_EQ(r.passes(), c.passes) << c.name << ":\n" << text;
    }
  }

  // The lines of one kind.
  std::vector<std::string> texts(const checkReport& r, severity level) const {
    std::vector<std::string> out;
    for (const auto& l : r.lines) {
      if (l.level == level) out.push_back(local(l.text));
    }
    return out;
  }
  std::string all(const checkReport& r) const {
    std::string out;
    for (const auto& l : r.lines) out += local(l.text) + "\n";
    return out;
  }
  std::string local(const std::string& text) const {
    const std::string prefix = dir_.path() + "/c.ini";
    return text.rfind(prefix, 0) == 0 ? text.substr(dir_.path().size() + 1) : text;
  }

  testing::ptyPair chip_;
  testing::tempDir dir_;
};

}  // namespace duskvale
