/*
 * Turns a finished reading of the counters into text: Prometheus metrics, console lines and a
 * one-line status. It works only on the figures and labels handed in, so it touches no live
 * counter and keeps no state between calls. Metrics text is built in layers: tables pair a metric
 * name with a field, block builders loop over them, and two small writers emit the header and
 * sample lines. The public overloads then join the blocks, adding more of them as the caller
 * supplies more.
 */
#include "health/render.h"

#include <charconv>

namespace duskvale {

namespace {

using std::chrono::microseconds;

// A duration in milliseconds with one decimal: "3.6".
std::string millis(microseconds d) {
  char buf[32];
  // `to_chars` ignores the locale, so the decimal point is a dot everywhere; 3649 us gives "3.6".
  // It writes no terminating null, which is why the string is cut at `r.ptr`.
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(d.count()) / 1000.0,
                               std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

// A duration in seconds, as short as it can be written exactly: "0.0036"; "NaN" for none.
std::string seconds(std::optional<std::chrono::nanoseconds> d) {
  // A channel without recent answers still gets its sample line, as NaN is a valid Prometheus
  // value. The microsecond quantiles convert to this nanosecond parameter without loss, and an
  // empty one stays empty.
  if (!d) return "NaN";
  char buf[32];
  // Without a format or precision the shortest exact form wins, which may be scientific: 3.6 ms
  // gives "0.0036", but 10 us gives "1e-05". Prometheus reads both.
  const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(d->count()) / 1e9);
  return std::string(buf, r.ptr);
}

// Call it once per metric name, directly before that name's samples, since the format wants one
// header per family. `help` is written as given, so it must hold no line feed or backslash.
void family(std::string& out, std::string_view name, std::string_view type,
            std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `common` (the daemon's labels, or empty) goes before the sample's own `labels`.
void sample(std::string& out, std::string_view common, std::string_view name,
            std::string_view labels, std::string_view value) {
  out.append(name);
  // Braces appear only when there is a label, and the comma only between two non-empty parts:
  // daemon="a" with channel="0x40" gives {daemon="a",channel="0x40"}. Nothing is escaped here, so
  // label values must already have gone through `labelValue`.
  if (!common.empty() || !labels.empty()) {
    out.append("{").append(common);
    if (!common.empty() && !labels.empty()) out.append(",");
    out.append(labels).append("}");
  }
  out.append(" ").append(value).append("\n");
}

// The channel's own labels: channel="0x40", and port="2460" when the port is known.
std::string channelLabel(const channelFigures& c, const metricsLabels& l = {}) {
  std::string out = "channel=\"" + channelText(c.channel) + "\"";
  // The channel byte becomes an index, 0x41 giving 1. A byte below 0x40 wraps to a huge unsigned
  // number, which the bound check on the next line turns away.
  const unsigned i = static_cast<unsigned>(c.channel - 0x40);
  if (i < l.ports.size() && l.ports[i] != 0) out += ",port=\"" + std::to_string(l.ports[i]) + "\"";
  return out;
}

std::string commonLabels(const metricsLabels& l) {
  std::string out;
  if (!l.daemon.empty()) out += "daemon=\"" + labelValue(l.daemon) + "\"";
  if (!l.device.empty()) {
    // The `std::string` is needed: the conditional yields a plain pointer, and adding a literal to
    // that would not compile.
    out += (out.empty() ? "" : ",") + std::string("device=\"") + labelValue(l.device) + "\"";
  }
  return out;
}

// One row of the table below. The pointer to member lets a single loop read a different field for
// each row.
struct channelCounter {
  const char* name;
  const char* help;
  uint64_t channelFigures::*value;
};

// Rows are written in this order. A new field in `channelFigures` reaches the metrics only once it
// has a row here.
constexpr channelCounter kChannelCounters[] = {
    {"duskvale_datagrams_in_total",
     "Datagrams received on the channel's UDP port, refused ones included.",
     &channelFigures::datagramsIn},
    {"duskvale_refused_senders_total",
     "Datagrams dropped because their sender is not on the allow list.",
     &channelFigures::refusedSenders},
    {"duskvale_datagrams_dropped_at_limit_total",
     "Datagrams the kernel dropped because the channel socket's receive buffer was full.",
     &channelFigures::droppedAtLimit},
    {"duskvale_incomplete_packets_dropped_total",
     "Packets a host split over datagrams, dropped unfinished: the sender's next datagram began "
     "with a whole packet, or other senders' partial packets took the room.",
     &channelFigures::incompleteDropped},
    {"duskvale_stale_packets_dropped_total",
     "Packets a host split over datagrams, dropped because the rest did not come within 200 ms.",
     &channelFigures::staleDropped},
    {"duskvale_packets_to_chip_total",
     "Data packets from the channel's host handed to the serial link.",
     &channelFigures::packetsToChip},
    {"duskvale_answers_to_host_total",
     "Packets sent to the channel's host: the chip's and the daemon's own.",
     &channelFigures::answersToHost},
    {"duskvale_answers_without_client_total",
     "Packets for the channel's host dropped because no host had sent the channel a datagram.",
     &channelFigures::answersWithoutClient},
};

struct chipCounter {
  const char* name;
  const char* help;
  uint64_t chipFigures::*value;
};

// Same scheme for the chip, with one sample per row and no channel label. `bytesToChip` and
// `bytesFromChip` have no row, so the metrics text leaves them out.
constexpr chipCounter kChipCounters[] = {
    {"duskvale_chip_recoveries_total", "Recoveries of a chip that had stopped answering.",
     &chipFigures::recoveries},
    {"duskvale_chip_resets_total", "Resets of the chip.", &chipFigures::resets},
    {"duskvale_chip_write_errors_total", "Packets whose write to the serial port failed.",
     &chipFigures::writeErrors},
    {"duskvale_chip_packets_dropped_while_lost_total",
     "Hosts' own packets not written because the serial port was lost.",
     &chipFigures::droppedWhileLost},
    {"duskvale_chip_unasked_answers_total",
     "Control replies from the chip that answered nothing owed, routed by the last confirmed "
     "channel.",
     &chipFigures::unaskedAnswers},
};

constexpr const char* kRoundTrip = "duskvale_round_trip_seconds";

}  // namespace

std::string channelText(uint8_t channel) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Always two lowercase digits, so 0x4A gives "0x4a".
  return {'0', 'x', kHex[channel >> 4], kHex[channel & 0x0F]};
}

std::string labelValue(std::string_view text) {
  std::string out;
  for (char ch : text) {
    // A backslash or quote gets a backslash in front, and a line feed becomes a backslash and an
    // n, so a value can end neither its quotes nor its line. One pass over the input means an
    // added backslash is never escaped again.
    if (ch == '\\' || ch == '"') out.push_back('\\');
    if (ch == '\n') {
      out += "\\n";
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

namespace {

std::string countersText(const healthFigures& f, std::string_view common,
                         const metricsLabels& l = {}) {
  std::string out;
  // Counters outside, channels inside: all samples of one name must stand together under their
  // header.
  for (const channelCounter& counter : kChannelCounters) {
    family(out, counter.name, "counter", counter.help);
    for (const channelFigures& c : f.channels) {
      sample(out, common, counter.name, channelLabel(c, l), std::to_string(c.*counter.value));
    }
  }
  // The quantiles cover the last minute, but `_sum` and `_count` run since start, so dividing them
  // gives the mean since start, not that of the window.
  family(out, kRoundTrip, "summary",
         "From a data packet written to the chip to the chip's answer on the same channel; "
         "quantiles over the last minute.");
  for (const channelFigures& c : f.channels) {
    const std::string label = channelLabel(c, l);
    // The leading comma is always right, as `channelLabel` never returns an empty string.
    sample(out, common, kRoundTrip, label + ",quantile=\"0.5\"", seconds(c.roundTripP50));
    sample(out, common, kRoundTrip, label + ",quantile=\"0.99\"", seconds(c.roundTripP99));
    sample(out, common, std::string(kRoundTrip) + "_sum", label, seconds(c.roundTripTotal));
    sample(out, common, std::string(kRoundTrip) + "_count", label, std::to_string(c.roundTrips));
  }
  for (const chipCounter& counter : kChipCounters) {
    family(out, counter.name, "counter", counter.help);
    sample(out, common, counter.name, "", std::to_string(f.chip.*counter.value));
  }
  return out;
}

std::string gaugesText(const healthFigures& f, const serviceGauges& g, std::string_view common,
                       const metricsLabels& l = {}) {
  std::string out;
  family(out, "duskvale_chip_answering", "gauge",
         "1 while the chip answers, 0 while it starts, does not answer, is being recovered or "
         "its serial port is lost.");
  sample(out, common, "duskvale_chip_answering", "", g.chipAnswering ? "1" : "0");
  family(out, "duskvale_port_served", "gauge",
         "1 while the channel's UDP port is served, 0 when it could not be listened on.");
  for (size_t i = 0; i < f.channels.size(); ++i) {
    // `portServed` is indexed by position in `f.channels`, so both must keep the same channel
    // order.
    sample(out, common, "duskvale_port_served", channelLabel(f.channels[i], l),
           g.portServed[i] ? "1" : "0");
  }
  return out;
}

// Which build runs and since when: duskvale_build_info{version="0.1.0"} 1 and
// duskvale_start_time_seconds, each when known.
std::string daemonText(std::string_view common, const metricsLabels& l) {
  std::string out;
  if (!l.version.empty()) {
    family(out, "duskvale_build_info", "gauge", "Always 1; its label names the daemon's version.");
    sample(out, common, "duskvale_build_info", "version=\"" + labelValue(l.version) + "\"", "1");
  }
  if (l.startTimeSeconds) {
    family(out, "duskvale_start_time_seconds", "gauge",
           "When the daemon started, in seconds since the Unix epoch.");
    char buf[32];
    // Fixed notation keeps a large epoch time out of scientific form: 1700000000.5 gives
    // "1700000000.500".
    const auto r = std::to_chars(buf, buf + sizeof buf, *l.startTimeSeconds,
                                 std::chars_format::fixed, 3);
    sample(out, common, "duskvale_start_time_seconds", "", std::string(buf, r.ptr));
  }
  return out;
}

}  // namespace

std::string prometheusText(const healthFigures& f) { return countersText(f, ""); }

std::string prometheusText(const healthFigures& f, const serviceGauges& g) {
  return countersText(f, "") + gaugesText(f, g, "");
}

std::string prometheusText(const healthFigures& f, const serviceGauges& g,
                           const metricsLabels& labels) {
  const std::string common = commonLabels(labels);
  // The blocks share no metric name, so joining them repeats no header. `common` is built once and
  // goes on every sample of all three.
  return countersText(f, common, labels) + gaugesText(f, g, common, labels) +
         daemonText(common, labels);
}

std::string consolePrefix(const metricsLabels& labels) {
  // Without a daemon name there is no prefix at all, even when a device is set. With both it reads
  // like "Daemon north (ttyUSB0): ". The names go in unescaped, unlike in the metrics.
  if (labels.daemon.empty()) return "";
  return "Daemon " + labels.daemon + (labels.device.empty() ? "" : " (" + labels.device + ")") +
         ": ";
}

std::string consoleText(const channelFigures& c) {
  std::string line = "Channel " + channelText(c.channel) + ": " +
                     std::to_string(c.datagramsIn) + " datagrams in, " +
                     std::to_string(c.refusedSenders) + " refused, " +
                     std::to_string(c.droppedAtLimit) + " dropped at the socket's limit, " +
                     std::to_string(c.incompleteDropped) + " incomplete, " +
                     std::to_string(c.staleDropped) + " stale, " +
                     std::to_string(c.packetsToChip) + " to chip, " +
                     std::to_string(c.answersToHost) + " to host, " +
                     std::to_string(c.answersWithoutClient) + " without client, ";
  // Both quantiles must be present before either is dereferenced.
  if (c.roundTripP50 && c.roundTripP99) {
    line += "round trip p50 " + millis(*c.roundTripP50) + " ms p99 " + millis(*c.roundTripP99) +
            " ms";
  } else {
    line += "no round trip in the last minute";
  }
  return line;
}

std::string consoleText(const chipFigures& c) {
  return "Chip: " + std::to_string(c.recoveries) + " recoveries, " + std::to_string(c.resets) +
         " resets, " + std::to_string(c.writeErrors) + " write errors, " +
         std::to_string(c.droppedWhileLost) + " dropped while the port was lost";
}

std::string statusText(const healthFigures& f, std::string_view chipState) {
  std::string line(chipState);
  for (char& ch : line) {
    // Each control character becomes one space, so the status stays on a single line. The cast
    // matters where `char` is signed: bytes from 0x80 up would be negative there, compare below
    // 0x20 and blank out UTF-8 text.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) ch = ' ';
  }
  for (const channelFigures& c : f.channels) {
    line += "; " + channelText(c.channel) + ": " + std::to_string(c.datagramsIn) + " in, " +
            std::to_string(c.answersToHost) + " out";
    // A channel without a recent round trip just ends after its counts; otherwise it reads like ";
    // 0x40: 12 in, 9 out, p99 3.6 ms".
    if (c.roundTripP99) line += ", p99 " + millis(*c.roundTripP99) + " ms";
  }
  return line;
}

}  // namespace duskvale
