// The counters as people and programs read them: the Prometheus text exposition format, a
// console line per channel and one for the chip, and a one-line status for the service
// manager. Pure functions of one reading (health/counters.h); any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "health/counters.h"

namespace duskvale {

// Every counter in the Prometheus text format (version 0.0.4): a HELP and a TYPE line per
// family, the channel's counters as duskvale_..._total{channel="0x40"}, the chip's without a
// label, and the round trip as a summary in seconds whose quantiles 0.5 and 0.99 cover the
// last minute (NaN without answers in it) and whose _sum and _count run since start. Ends with
// a newline.
std::string prometheusText(const healthFigures& f);

// What a monitor alerts on, beside the counters: whether the chip answers, and for each channel
// (0x40, 0x41, 0x42) whether its UDP port is served.
struct serviceGauges {
  bool chipAnswering = false;
  std::array<bool, 3> portServed{};
};

// The counters as above, then the gauges duskvale_chip_answering (0 or 1) and
// duskvale_port_served{channel="0x40"} (0 or 1 a channel).
std::string prometheusText(const healthFigures& f, const serviceGauges& g);

// Which daemon the figures are of, for a board that runs one per chip: every sample of the
// metrics file carries them first, daemon="A",device="/dev/ttyUSB1", so the files of several
// daemons can be collected side by side. An empty field is left out. (Not "instance": the
// scraper sets that label itself, and would rename ours.)
struct metricsLabels {
  std::string daemon;  // the daemon's name: its configuration file's base name
  std::string device;  // the serial device as configured
  // The UDP port of each channel (0x40, 0x41, 0x42), a label of every sample of a channel beside
  // its channel: port="2460". 0: left out.
  std::array<int32_t, 3> ports{};
  // The daemon's version, as the value of the label of duskvale_build_info (1); empty: no such
  // sample.
  std::string version{};
  // When the daemon started, in seconds since the Unix epoch, as duskvale_start_time_seconds;
  // none: no such sample.
  std::optional<double> startTimeSeconds{};
};

// The counters and the gauges as above, each sample with `labels` before its own.
std::string prometheusText(const healthFigures& f, const serviceGauges& g,
                           const metricsLabels& labels);

// A label value as the text format writes it between its double quotes: backslash, double
// quote and newline escaped.
std::string labelValue(std::string_view text);

// "Channel 0x40: 12 datagrams in, 1 refused, 0 dropped at the socket's limit, 10 to chip,
// 10 to host, 1 without client, round trip p50 3.6 ms p99 7.2 ms" (or "..., no round trip in
// the last minute").
std::string consoleText(const channelFigures& c);
// "Chip: 0 recoveries, 0 resets, 0 write errors, 0 dropped while the port was lost".
std::string consoleText(const chipFigures& c);

// What names the daemon before each of its counter lines on the console, as the metrics name it:
// "Daemon A (/dev/ttyUSB1): "; empty without a daemon name.
std::string consolePrefix(const metricsLabels& labels);

// One line for the service manager's STATUS=: `chipState` (control characters made blanks,
// so the line stays one), then per channel the datagrams in and the packets out, and the p99
// round trip where there is one: "Chip ready; 0x40: 12 in, 10 out, p99 7.2 ms; 0x41: 0 in,
// 0 out; 0x42: 0 in, 0 out".
std::string statusText(const healthFigures& f, std::string_view chipState);

// "0x40".
std::string channelText(uint8_t channel);

}  // namespace duskvale
