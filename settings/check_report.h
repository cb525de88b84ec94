// What the configuration check (duskvale -check) says, and the way each of its parts writes a
// line of it: "<path>:<line>: warning: ...", "<path>: warning: ..." for what the whole file
// makes, "<path>: error: ..." (or "<path>:<line>: error: ...") for what would stop the daemon
// or leave a channel unserved.
//
// Start-up thread only; a checkNotes writes into a report it does not own, which must outlive it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace duskvale {

struct checkReport {
  enum class severity {
    setting,   // a setting in effect: "SERIAL.comport = /dev/ttyUSB0"
    warning,   // probably a mistake, but the daemon would start and serve
    unserved,  // the daemon would start, but a channel would never be served
    error,     // the daemon would not start, or would serve nobody
  };
  struct line {
    severity level;
    std::string text;
  };
  std::vector<line> lines;  // the settings first, then warnings and errors in file order

  // Whether the daemon would start and serve every channel with this file: no line is an
  // error, and none says that a channel would go unserved.
  bool passes() const;
};

// Writes the lines of one configuration file's check into `report`.
class checkNotes {
 public:
  checkNotes(const std::string& path, checkReport& report) : path_(path), report_(report) {}

  void add(checkReport::severity level, std::string text) {
    report_.lines.push_back({level, std::move(text)});
  }
  void warn(size_t lineNumber, const std::string& text) {
    add(checkReport::severity::warning,
        path_ + ":" + std::to_string(lineNumber) + ": warning: " + text);
  }
  void warnFile(const std::string& text) {
    add(checkReport::severity::warning, path_ + ": warning: " + text);
  }
  void fail(const std::string& text) {
    add(checkReport::severity::error, path_ + ": error: " + text);
  }
  // A channel that would never be served, because of the line `lineNumber` (0: of the whole
  // file, a built-in default).
  void unserved(size_t lineNumber, const std::string& text) {
    add(checkReport::severity::unserved,
        path_ + (lineNumber == 0 ? "" : ":" + std::to_string(lineNumber)) + ": error: " + text);
  }
  const std::string& path() const { return path_; }

 private:
  const std::string& path_;
  checkReport& report_;
};

// `v` for a message: control bytes as \xNN, so that a NUL or an escape sequence in the file
// cannot garble the terminal, and cut with "..." after 120 bytes, so that one line cannot
// flood it.
std::string shownValue(std::string_view v);
// The same in double quotes, for a value as the file wrote it.
std::string quotedValue(std::string_view v);

}  // namespace duskvale
