// The configuration check (duskvale -check): reads a configuration file exactly as the daemon
// does, then says what the daemon would run with and which lines are probably mistakes.
//
// The daemon's reader is forgiving by design: it skips what it does not understand without a
// word, so that a file written for a later version still loads. The check is where those
// silent skips are spoken. This file walks the lines (sections and keys) and the settings in
// effect; each kind of value has a part of its own: check_keys (known keys, nearest names),
// check_values (each key's value), check_allow (the allow list's addresses and subnets),
// check_udp (ports and bind address), check_device (the serial device's access) and
// check_logfile (the debug log's path); check_units knows the packaged units that read a file.
// It never changes what the daemon reads.
//
// Start-up thread only: it loads the file into `info` as the daemon would.
#pragma once

#include <optional>
#include <string>

#include "settings/check_report.h"
#include "settings/check_units.h"

namespace duskvale {

// Loads `path` into `info` with parseConfig and reports on it. A file that cannot be loaded
// gives a single error, the daemon's own "Failed loading config: ..." line.
// The units are looked for where they are installed, or under `layout`: for a file that one of
// them reads, what only that unit would meet is said too (its log directory, its ports).
checkReport checkConfig(const std::string& path);
checkReport checkConfig(const std::string& path, const serviceLayout& layout);

// The report of checkConfig on a file that parseConfig has already loaded into `info`; the
// daemon prints its warnings at start. Without `probeLogFile` the debug log is not looked at:
// the daemon opens it for real and says what came of it with logFileWarning. Without `layout`
// no unit is looked for: the daemon at start meets its own rights, whoever started it.
checkReport reviewConfig(const std::string& path, bool probeLogFile,
                         const std::optional<serviceLayout>& layout = std::nullopt);

}  // namespace duskvale
