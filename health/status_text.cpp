/*
 * Builds the multi-line text that answers a status query from facts and counters the caller has
 * already gathered. queryText is the entry: it puts the daemon's line and the chip's line first,
 * then a block of four lines for each port. The caller passes the current time in, so the ages in
 * one answer are measured against the same instant. Nothing is kept between calls.
 */
#include "health/status_text.h"

#include <charconv>

#include "health/render.h"

namespace duskvale {

namespace {

using std::chrono::steady_clock;

// `v` with `decimals` decimals.
std::string fixed(double v, int decimals) {
  char buf[32];
  // to_chars writes no terminating null, so r.ptr marks the end of the text. It ignores the
  // locale, so the decimal sign is a point.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

std::string hexText(const std::array<uint8_t, 12>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    // High half first: 0x4A gives "4A". Twelve bytes make 35 characters with the blanks between
    // them.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

std::string ago(const std::optional<steady_clock::time_point>& at, steady_clock::time_point now) {
  if (!at) return "never";
  // A time later than `now` counts as zero and reads "0.0 s ago" instead of a negative age.
  const auto d = now > *at ? now - *at : steady_clock::duration::zero();
  const double s = std::chrono::duration<double>(d).count();
  // Tenths are shown below a minute, and durationText's units from there on: 125 s reads "2 min 5
  // s ago".
  return (s < 60 ? fixed(s, 1) + " s" : durationText(d)) + " ago";
}

std::string daemonLine(const statusFacts::daemonPart& d) {
  return "Daemon " + d.name + ": Duskvale " + d.version + ", pid " + std::to_string(d.pid) +
         ", up " + durationText(d.up) + ", since " + d.startedAt + "; configuration " +
         d.configPath + "\n";
}

std::string chipLine(const statusFacts::chipPart& c) {
  std::string line = "Chip on " + c.device + ": " + c.state + (c.found ? ", found" : ", not found");
  line += "; product ID " + (c.productId.empty() ? std::string("(not yet)") : c.productId);
  line += "; version " + (c.version.empty() ? std::string("(not yet)") : c.version);
  // Both directions must have been measured. They are fractions of one, so 0.125 is shown as 12.5
  // %.
  if (c.useToChip && c.useFromChip) {
    line += "; line use " + fixed(*c.useToChip * 100, 1) + " % to the chip, " +
            fixed(*c.useFromChip * 100, 1) + " % back over the last " +
            std::to_string(c.over.count()) + " s";
  } else {
    line += "; line use not measured yet";
  }
  return line + "\n";
}

std::string portLines(const statusFacts::portPart& p, const channelFigures& c,
                      steady_clock::time_point now) {
  std::string out = "Port " + std::to_string(p.port) + " (channel " + channelText(p.channel) +
                    ", " + p.server + "): " + p.listening + "; client " +
                    p.client.value_or("none yet") + "; rate " + hexText(p.rate) + "; gains " +
                    std::to_string(p.gainIn) + " dB in, " + std::to_string(p.gainOut) + " dB out\n";
  out += "  traffic: " + std::to_string(c.datagramsIn) + " datagrams in, " +
         std::to_string(c.packetsToChip) + " to chip, " + std::to_string(c.answersToHost) +
         " to host; ";
  // The quantiles count microseconds, so dividing by 1000 gives milliseconds: 3633 reads 3.6 ms.
  if (c.roundTripP50 && c.roundTripP99) {
    out += "round trip p50 " + fixed(static_cast<double>(c.roundTripP50->count()) / 1000, 1) +
           " ms p99 " + fixed(static_cast<double>(c.roundTripP99->count()) / 1000, 1) + " ms\n";
  } else {
    out += "no round trip in the last minute\n";
  }
  out += "  drops: " + std::to_string(c.refusedSenders) + " refused, " +
         std::to_string(c.droppedAtLimit) + " at the socket's limit, " +
         std::to_string(c.incompleteDropped) + " incomplete, " + std::to_string(c.staleDropped) +
         " stale, " + std::to_string(c.answersWithoutClient) + " without client\n";
  out += "  last activity: from the host " + ago(c.lastFromHost, now) + ", to the host " +
         ago(c.lastToHost, now) + "\n";
  return out;
}

}  // namespace

std::string durationText(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  // The cast cuts off fractions, so 59.9 s reads "59 s". From a minute on, the two largest units
  // are shown and the rest is dropped: 3725 s is "1 h 2 min", 90061 s is "1 d 1 h".
  const long long s = duration_cast<seconds>(d).count();
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  if (s < 86400) return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  return std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
}

std::string queryText(const statusFacts& s, const healthFigures& f,
                      std::chrono::steady_clock::time_point now) {
  std::string out = daemonLine(s.daemon) + chipLine(s.chip);
  // Ports and counters are paired by position, so both must list the channels in the same order,
  // and there must be no more ports than channels.
  for (size_t i = 0; i < s.ports.size(); ++i) out += portLines(s.ports[i], f.channels[i], now);
  return out;
}

}  // namespace duskvale
