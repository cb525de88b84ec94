// The counters reported: what the daemon's supervision calls on its signals and ticks.
//
//   statusLine(chipState)  for STATUS= of the service manager's notification, every tick
//   printCounters()        on SIGUSR1: one console line per channel, then one for the chip
//   writeMetrics(dir)      every few seconds: dir/metrics.prom, replaced whole (the daemon's
//                          supervision leaves it alone while its text does not change)
//
// Each reads the counters afresh (health/counters.h) and renders them (health/render.h). Any
// thread; none takes a lock that the packets' threads take, so none holds up traffic.
#pragma once

#include <string>
#include <string_view>

#include "health/render.h"
#include "settings/error.h"

namespace duskvale {

// The file writeMetrics writes in its directory; the name a Prometheus textfile collector
// looks for.
inline constexpr std::string_view kMetricsFileName = "metrics.prom";

// The one-line status: `chipState` (the caller's words for the chip, "Chip ready") and each
// channel's traffic in brief.
std::string statusLine(std::string_view chipState);

// Prints the counters on the console, a line per channel and one for the chip, each named for
// the daemon of `labels` ("Daemon A (/dev/ttyUSB1): Channel 0x40: ..."), as its metrics are.
void printCounters(const metricsLabels& labels = {});

// Writes the counters in the Prometheus text format to `dir`/metrics.prom, replacing the file
// whole. `dir` is the service's runtime directory (/run/duskvale); an empty `dir` writes
// nothing and succeeds, for a daemon run without one. The error names the file.
failure writeMetrics(const std::string& dir);
// The same with the service's gauges after the counters.
failure writeMetrics(const std::string& dir, const serviceGauges& gauges);

// The text writeMetrics(dir, gauges) writes (with `labels` on every sample), and the writing of
// such a text: for a caller that leaves the file alone when its text has not changed.
std::string metricsText(const serviceGauges& gauges, const metricsLabels& labels = {});
failure writeMetricsText(const std::string& dir, const std::string& text);

// The first directory of a $RUNTIME_DIRECTORY value (systemd joins several with ':'); empty
// for none (a null pointer or an empty value).
std::string runtimeDirectory(const char* value);

}  // namespace duskvale
