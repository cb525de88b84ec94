// Reload: on SIGHUP (systemctl reload) the daemon reads its configuration file again.
//
// What can change while it runs takes effect at once: the allow list (from the next datagram
// on), the debug switch and the debug log's file. What cannot (the serial device, the UDP ports,
// the bind address, the real-time priority) is named in one line and left as it runs. What the
// hosts set (each channel's rate and gains) and what the daemon learnt of the chip are not the
// file's and are kept. A file that would not start the daemon (it cannot be read, a line is too
// long, the bind address is no address) is refused whole, with the reason, and the daemon goes
// on with the configuration it has.
//
// Start-up thread (the supervision loop) only. Takes infoMu for a copy and then for the
// assignment; never holds it across the file's reading or the log's opening.
#pragma once

#include <string>
#include <vector>

#include "debuglog/console.h"

namespace duskvale {

struct reloadLine {
  consolePriority priority;
  std::string text;
};

// Reads `configPath` again and puts into effect what may change while the daemon runs, opening
// or reopening the debug log as its settings now say (a reopen follows a rotated file). Returns
// the console lines that say what came of it, in order: "Configuration reloaded: ..." (what
// changed, or "no change"), and when some setting needs a restart, "Configuration change needs a
// restart, running on as started: ..."; or, for a file refused whole, the one line
// "Configuration reload refused, running on as before: <reason>". Then, as at start, a line for a
// debug log that cannot be opened and for an allow list of which nothing is usable.
std::vector<reloadLine> reloadConfig(const std::string& configPath);

}  // namespace duskvale
