// The configuration check's part on the debug log's file (LOG.logfile): whether the daemon
// could append to it. Nothing is created or written. For a file that a packaged unit reads, the
// log must lie in the unit's own log or runtime directory (it may write nowhere else), and that
// directory may well be missing before the unit's first start, which makes it.
//
// Start-up thread only.
#pragma once

#include <optional>
#include <string>

#include "settings/check_report.h"
#include "settings/check_units.h"

namespace duskvale {

// A warning for a log file that could not be opened for appending, or that `unit`, the unit
// reading the configuration if one does, could not write; checked only when the debug log is on.
void checkLogFile(checkNotes& notes, const std::string& file,
                  const std::optional<serviceUnit>& unit);

// The warning for a debug log `logfile` that cannot be opened for appending, `why` being the
// system's text: "<configPath>: warning: LOG.logfile <logfile> cannot be opened for appending:
// <why>: the daemon would run without a debug log". The daemon says it too, when its own open
// fails.
std::string logFileWarning(const std::string& configPath, const std::string& logfile,
                           const std::string& why);

}  // namespace duskvale
