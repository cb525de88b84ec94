// The daemon's answer to `duskvale-client status` (through startup/query_socket.h): which
// daemon it is, the chip, and each port with its client, settings and traffic, rendered by
// health/status_text.h from the bridge's parts and the counters.
//
// Threads: `sampleLine` on the supervision loop every few seconds, `answer` on the query
// thread; `mu_` (a leaf) guards the line's readings between them. Reads of the bridge are of
// atomics and of copies taken under the parts' own leaf locks: nothing a packet waits for.
// The bridge is not owned and outlives it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "health/status_text.h"
#include "settings/mutex.h"
#include "startup/bridge.h"

namespace duskvale {

class statusReporter {
 public:
  using clock = std::chrono::steady_clock;

  // `name` as the metrics' daemon label, `configPath` as given, `startedAt` the wall-clock
  // time of the start as text, `started` the same moment on the steady clock.
  statusReporter(const bridge& b, std::string name, std::string configPath, std::string startedAt,
                 clock::time_point started);

  // A reading of the bytes the serial line has carried each way; the line's use is worked out
  // between the last two.
  void sampleLine(clock::time_point now = clock::now()) EXCLUDES(mu_);

  // The reply to a request line: the status for "status", else a line that says what to ask.
  std::string answer(std::string_view request) EXCLUDES(mu_);

  // The facts as they are now.
  statusFacts facts(clock::time_point now) EXCLUDES(mu_, infoMu);

 private:
  struct lineReading {
    clock::time_point at;
    uint64_t toChip = 0, fromChip = 0;
  };

  const bridge& b_;
  const std::string name_, configPath_, startedAt_;
  const clock::time_point started_;
  mutex mu_;
  std::optional<lineReading> last_ GUARDED_BY(mu_), before_ GUARDED_BY(mu_);
};

// The local wall-clock time of now, "2026-12-18 05:54:27 UTC".
std::string wallClockText();

}  // namespace duskvale
