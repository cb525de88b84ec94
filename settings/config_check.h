// The configuration check (duskvale -check): reads a configuration file exactly as the daemon
// does, then says what the daemon would run with and which lines are probably mistakes.
//
// The daemon's reader is forgiving by design: it skips what it does not understand without a
// word, so that a file written for a later version still loads. The check is where those
// silent skips are spoken: unknown sections and keys (with the nearest known one), a comment
// after a value, a port that is no number or 0, a debug value other than 0 or 1, a log file
// that cannot be appended to, a serial device that is missing or no terminal, allow-list
// values that are no address. It never changes what the daemon reads.
//
// Start-up thread only: it loads the file into `info` as the daemon would.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace duskvale {

struct checkReport {
  enum class severity {
    setting,  // a setting in effect: "SERIAL.comport = /dev/ttyUSB0"
    warning,  // probably a mistake, but the daemon would start and serve
    error,    // the daemon would not start, or would serve nobody
  };
  struct line {
    severity level;
    std::string text;
  };
  std::vector<line> lines;  // the settings first, then warnings and errors in file order

  // Whether the daemon would start and serve with this file: no line is an error.
  bool passes() const;
};

// Loads `path` into `info` with parseConfig and reports on it. A file that cannot be loaded
// gives a single error, the daemon's own "Failed loading config: ..." line.
checkReport checkConfig(const std::string& path);

// The report of checkConfig on a file that parseConfig has already loaded into `info`; the
// daemon prints its warnings at start. Without `probeLogFile` the debug log is not looked at:
// the daemon opens it for real and says what came of it with logFileWarning.
checkReport reviewConfig(const std::string& path, bool probeLogFile);

// The warning for a debug log `logfile` that cannot be opened for appending, `why` being the
// system's text: "<configPath>: warning: LOG.logfile <logfile> cannot be opened for appending:
// <why>: the daemon would run without a debug log".
std::string logFileWarning(const std::string& configPath, const std::string& logfile,
                           const std::string& why);

// The known key of the configuration nearest to `word` (lower case, by edit distance), written
// as SECTION.key; for unknown keys and misspelt sections.
std::string nearestKey(std::string_view word);
std::string nearestSection(std::string_view word);

}  // namespace duskvale
