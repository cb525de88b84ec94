/*
 * Takes a reading of the counters for each report and passes it through the renderers to the
 * service manager's status, the console or the metrics file. Both writeMetrics overloads end in
 * writeMetricsText, which builds the path. A caller that compares texts first calls metricsText
 * and writeMetricsText itself.
 */
#include "health/report.h"

#include "debuglog/console.h"
#include "health/atomic_file.h"
#include "health/counters.h"
#include "health/render.h"

namespace duskvale {

std::string statusLine(std::string_view chipState) {
  return statusText(readCounters(), chipState);
}

void printCounters(const metricsLabels& labels) {
  // One reading serves all the lines printed.
  const healthFigures f = readCounters();
  const std::string prefix = consolePrefix(labels);
  for (const channelFigures& c : f.channels) consoleLine(prefix + consoleText(c));
  consoleLine(prefix + consoleText(f.chip));
}

failure writeMetricsText(const std::string& dir, const std::string& text) {
  if (dir.empty()) return std::nullopt;
  std::string path = dir;
  // A directory given with or without a final slash yields the same path.
  if (path.back() != '/') path += '/';
  path += kMetricsFileName;
  return writeFileAtomically(path, text);
}

std::string metricsText(const serviceGauges& gauges, const metricsLabels& labels) {
  return prometheusText(readCounters(), gauges, labels);
}

failure writeMetrics(const std::string& dir) {
  return writeMetricsText(dir, prometheusText(readCounters()));
}

failure writeMetrics(const std::string& dir, const serviceGauges& gauges) {
  return writeMetricsText(dir, metricsText(gauges));
}

std::string runtimeDirectory(const char* value) {
  if (value == nullptr) return {};
  const std::string_view all(value);
  // Without a colon, find returns npos and substr takes the whole value.
  return std::string(all.substr(0, all.find(':')));
}

}  // namespace duskvale
