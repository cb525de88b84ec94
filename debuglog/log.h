// The debug log: a file of time-stamped lines, written only when debugging is on.
//
// There is one logger, `syslog`, shared by every thread. `println` writes each line whole with
// one write under `mu`, so lines from different threads never mix. Ask `shouldDebug()` before
// building a line: formatting is skipped entirely when debugging is off.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "settings/error.h"
#include "settings/info.h"
#include "settings/mutex.h"

namespace duskvale {

class logger {
 public:
  logger() = default;
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;
  ~logger();

  // Opens `path` for appending, creating it with mode 0644 (less the umask). On failure the
  // logger stays without a file and every later line is dropped (until a reopen succeeds).
  failure open(const std::string& path) EXCLUDES(mu_);

  // Opens the path given to `open` again and writes to the new file from then on, so a log
  // that has been renamed (rotated) is followed by a fresh file at the configured path. When
  // the path cannot be opened, the file in use (if any) stays. Nothing happens when `open` was
  // never called: debugging is off.
  failure reopen() EXCLUDES(mu_);

  // Appends "<time stamp> : <msg>\n" to the file in one write; dropped when there is no file.
  // A failed write loses the line silently.
  // Never called with infoMu held: the line goes to a file.
  void println(std::string_view msg) EXCLUDES(mu_, infoMu);

 private:
  mutex mu_;  // a leaf lock: held for one write of one line
  int f_ GUARDED_BY(mu_) = -1;  // the open file, or -1
  std::string path_ GUARDED_BY(mu_);  // as given to open; empty before
};

// The daemon's one debug log. Bridge assembly opens it when debugging is on.
extern logger syslog;

// Whether debugging is on (reads `debug` of info under the read lock of infoMu).
bool shouldDebug() EXCLUDES(infoMu);

// Two upper-case hex digits and a space per byte: {0x61, 0x00, 0x0A} gives "61 00 0A ".
std::string hexBytes(std::span<const uint8_t> data);

// The time stamp of a log line for the current moment (wall clock, zone, monotonic reading).
std::string logTimestamp();

// The time stamp for local time `local` (with its tm_gmtoff and tm_zone), `nsec` nanoseconds
// into its second, `sinceStart` after the process started:
// "2025-03-14 08:26:53.58979 +0000 UTC m=+0.012500000". The fraction loses its trailing zeros
// and is left out with its dot when zero; when the zone has no abbreviation, or only a numeric
// one such as "-03", the offset stands in its place.
std::string formatTimestamp(const std::tm& local, long nsec, std::chrono::nanoseconds sinceStart);

}  // namespace duskvale
