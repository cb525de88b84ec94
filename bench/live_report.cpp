// The live coding figures: a table per scenario with the daemon's priority on and off side by
// side, then a verdict on each target for each setting.
#include <cstdio>
#include <string>

#include "bench/live.h"
#include "bench/measure.h"

namespace duskvale::bench {

namespace {

// Printed only in the heading above the targets, for comparison; no verdict tests against it.
constexpr double kIdealWorstUs = 11200;  // three speech packets in, then one answer
constexpr double kP99LimitUs = 12000;
// At ten bits a byte, 7096 us carries about 654 bytes, or 327 for each of the two packets.
constexpr double kFloodSlackUs = 7096;   // two packets' wire time at 921600 baud
// Added to the live p99 of the same setting, so the debug log is judged by what it adds and not by
// an absolute figure.
constexpr double kDebugSlackUs = 1000;

// The order in which targets() prints its groups of verdicts. The tables name their two columns
// themselves and do not follow this array.
constexpr daemonPriority kSettings[] = {daemonPriority::on, daemonPriority::off};

// The cast comes before the division, so fractions survive: 1500 ns gives 1.5 us.
double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }
// Each call copies and sorts the samples anew. With no samples the result is 0, which would pass
// any upper limit, so a verdict has to test for emptiness as well.
double p(const liveFigures& f, double q) { return us(quantile(f.callNs, q)); }

std::string fmtUs(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

const char* settingName(daemonPriority s) {
  return s == daemonPriority::on ? "priority on" : "priority off";
}

// Flood and load titles take their numbers from the plan, so a heading follows the run's settings.
// The return after the switch serves a value outside the enumerators, giving an empty heading.
std::string title(liveScenario s, const livePlan& plan) {
  switch (s) {
    case liveScenario::live: return "Three hosts live, debug log off";
    case liveScenario::debugOn: return "Three hosts live, debug log on";
    case liveScenario::flood:
      return "Two hosts live beside a decode flood of " + std::to_string(plan.floodPerSecond) +
             "/s on the first channel";
    case liveScenario::besideLoad:
      return "Three hosts live beside " + std::to_string(plan.busyProcesses) +
             " busy processes at an ordinary priority";
  }
  return "";
}

// Both columns come from the same scenario, so the only thing that differs across a row is the
// daemon's priority.
void table(liveScenario s, const livePlan& plan, const liveResults& r) {
  const liveFigures& on = r.of(s, daemonPriority::on);
  const liveFigures& off = r.of(s, daemonPriority::off);
  // The widths 44, 20 and 20 must match those in `row`, or the headings no longer stand over their
  // figures.
  std::printf("\n%s\n%-44s %20s %20s\n", title(s, plan).c_str(), "per call", settingName(daemonPriority::on),
              settingName(daemonPriority::off));
  // `value` turns one set of figures into text and is applied to both settings, so the columns
  // cannot show different quantities. It is `auto` because each lambda passed in has its own type.
  // The strings it returns live until printf is done with their c_str().
  auto row = [&](const char* name, auto value) {
    std::printf("%-44s %20s %20s\n", name, value(on).c_str(), value(off).c_str());
  };
  auto count = [](uint64_t n) { return std::to_string(n); };
  row("daemon threads at a real-time priority", [](const liveFigures& f) { return describe(f.daemonThreads); });
  row("simulator threads at a real-time priority", [](const liveFigures& f) { return describe(f.simThreads); });
  row("calls", [&](const liveFigures& f) { return count(f.calls); });
  row("p50 (us)", [](const liveFigures& f) { return fmtUs(p(f, 0.50)); });
  row("p95 (us)", [](const liveFigures& f) { return fmtUs(p(f, 0.95)); });
  row("p99 (us)", [](const liveFigures& f) { return fmtUs(p(f, 0.99)); });
  // The quantile at 1.0 has the rank of the last sorted sample, so the maximum comes from the same
  // samples as the percentiles above.
  row("max (us)", [](const liveFigures& f) { return fmtUs(p(f, 1.0)); });
  // Read from its own field because callNs is one flat list, in which the single runs can no
  // longer be told apart.
  row("worst run's p99 (us)", [](const liveFigures& f) { return fmtUs(us(f.worstRunP99Ns)); });
  row("calls over 20 ms", [&](const liveFigures& f) { return count(f.over20ms); });
  row("  explained: the bench was held up meanwhile", [&](const liveFigures& f) { return count(f.over20msHeldUp); });
  row("  unexplained", [&](const liveFigures& f) { return count(f.over20msUnexplained()); });
  row("bench held up >= 4 ms (times)", [&](const liveFigures& f) { return count(f.heldUp); });
  row("  longest (us)", [](const liveFigures& f) { return fmtUs(us(f.longestHoldUpNs)); });
  row("calls lost (no answer in time)", [&](const liveFigures& f) { return count(f.lost); });
  row("calls not made (slot run past)", [&](const liveFigures& f) { return count(f.missed); });
  // The other scenarios send no flood, so their tables leave this row out.
  if (s == liveScenario::flood) {
    row("decode flood: sent / answered", [](const liveFigures& f) {
      return std::to_string(f.floodSent) + " / " + std::to_string(f.floodAnswered);
    });
  }
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// No call over 20 ms that a hold-up of the bench does not explain, and none lost.
bool clean(const liveFigures& f) {
  // The emptiness test is needed because a run without calls has nothing late and nothing lost,
  // and would otherwise pass. A slot that was run past counts like a lost call: 0 late, 0 lost and
  // 1 not made gives false.
  return !f.callNs.empty() && f.over20msUnexplained() == 0 && f.lost + f.missed == 0;
}

// Shows the counts that clean() tests, so that a MISSED can be traced to its cause. If all of them
// are 0 and the p99 is 0.0 too, it was the lack of samples that failed the target.
std::string cleanText(const liveFigures& f) {
  return std::to_string(f.over20msUnexplained()) + " unexplained of " + std::to_string(f.over20ms) +
         " over 20 ms, " + std::to_string(f.lost) + " lost, " + std::to_string(f.missed) +
         " not made";
}

// Each setting is judged by itself: the flood and debug limits build on the live p99 of that same
// setting, never on that of the other.
void targets(const liveResults& r) {
  std::printf("\nTargets, with the daemon's priority on and off (an ideal scheduler's worst call "
              "is about %.0f us)\n",
              kIdealWorstUs);
  for (daemonPriority s : kSettings) {
    const liveFigures& live = r.of(liveScenario::live, s);
    const liveFigures& debug = r.of(liveScenario::debugOn, s);
    const liveFigures& flood = r.of(liveScenario::flood, s);
    const liveFigures& load = r.of(liveScenario::besideLoad, s);
    // Two of the limits below are derived from this value. Without live samples it is 0, which
    // leaves only the slack as the limit, for example 7096 us for the flood.
    const double liveP99 = p(live, 0.99);
    // The comparison uses the unrounded value: a p99 of 12000.04 us prints as 12000.0 and is still
    // MISSED.
    std::printf("  %s, live: no unexplained call over 20 ms, none lost, p99 <= %.0f us: %s "
                "(%s, p99 %.1f us)\n",
                settingName(s), kP99LimitUs, verdict(clean(live) && liveP99 <= kP99LimitUs),
                cleanText(live).c_str(), liveP99);
    // With a live p99 of 11000 us the limit is 18096 us, so a flood p99 of 18000 us is met,
    // provided clean() holds too.
    std::printf("  %s, decode flood: the same, p99 <= live p99 + %.0f us: %s (%s, p99 %.1f us "
                "against a limit of %.1f us)\n",
                settingName(s), kFloodSlackUs,
                verdict(clean(flood) && p(flood, 0.99) <= liveP99 + kFloodSlackUs),
                cleanText(flood).c_str(), p(flood, 0.99), liveP99 + kFloodSlackUs);
    // Held to the fixed limit of the live scenario, without slack for the load.
    std::printf("  %s, beside busy processes: the same, p99 <= %.0f us: %s (%s, p99 %.1f us)\n",
                settingName(s), kP99LimitUs, verdict(clean(load) && p(load, 0.99) <= kP99LimitUs),
                cleanText(load).c_str(), p(load, 0.99));
    // Judged on the p99 alone, hence the separate test for samples in place of clean(). The limit
    // is one-sided: a debug run faster than the live one passes.
    std::printf("  %s, debug on: p99 within %.0f us of debug off: %s (%.1f us against %.1f us)\n",
                settingName(s), kDebugSlackUs,
                verdict(!debug.callNs.empty() && p(debug, 0.99) <= liveP99 + kDebugSlackUs),
                p(debug, 0.99), liveP99);
  }
}

// Behind an adapter that honours the request, each answer may wait up to 1 ms more for the
// adapter's USB packet and frame.
constexpr double kAdapterP99LimitUs = 13000;

// Index 0 is the request ignored and index 1 the request honoured, in both arrays, and the
// headings rely on that order. Taking the arrays by reference fixes their size at two at compile
// time.
void adapterTable(const char* title, const liveFigures (&f)[2], const int (&reached)[2]) {
  std::printf("\n%s\n%-44s %20s %20s\n", title, "per call", "request ignored", "request honoured");
  auto row = [&](const char* name, auto value) {
    std::printf("%-44s %20s %20s\n", name, value(f[0]).c_str(), value(f[1]).c_str());
  };
  auto count = [](uint64_t n) { return std::to_string(n); };
  // Printed without `row` because the counts in `reached` are not part of the figures; each is set
  // against the number of runs in its own column.
  std::printf("%-44s %20s %20s\n", "runs in which the model took the request",
              (std::to_string(reached[0]) + " of " + std::to_string(f[0].runs)).c_str(),
              (std::to_string(reached[1]) + " of " + std::to_string(f[1].runs)).c_str());
  row("calls", [&](const liveFigures& x) { return count(x.calls); });
  row("p50 (us)", [](const liveFigures& x) { return fmtUs(p(x, 0.50)); });
  row("p99 (us)", [](const liveFigures& x) { return fmtUs(p(x, 0.99)); });
  row("max (us)", [](const liveFigures& x) { return fmtUs(p(x, 1.0)); });
  row("calls over 20 ms (late)", [&](const liveFigures& x) { return count(x.over20ms); });
  row("  explained: the bench was held up meanwhile", [&](const liveFigures& x) { return count(x.over20msHeldUp); });
  row("calls lost (no answer in time)", [&](const liveFigures& x) { return count(x.lost); });
  row("calls not made (slot run past)", [&](const liveFigures& x) { return count(x.missed); });
  row("bench held up >= 4 ms (times)", [&](const liveFigures& x) { return count(x.heldUp); });
  row("  longest (us)", [](const liveFigures& x) { return fmtUs(us(x.longestHoldUpNs)); });
}

}  // namespace

// In `r`, the first index is the scenario (0 live, 1 beside the flood) and the second the request
// (0 ignored, 1 honoured). Both scenarios get a table before the verdicts.
void printAdapterLive(const livePlan& plan, const adapterLiveResults& r) {
  std::printf("\nBehind a USB serial adapter (the simulator's model: 62-byte packets, latency "
              "timer 16 ms, 1 ms USB frames, 256-byte transmit buffer), the simulator coding and "
              "paced at 921600 baud, the daemon's priority on; %d runs of %d slots per scenario "
              "and request. \"Ignored\": the timer stays at 16 ms; \"honoured\": the daemon's "
              "request reaches the model through the simulated driver and the timer drops to 1 ms.\n",
              plan.runs, plan.slots);
  adapterTable("Three hosts live", r.at[0], r.reached[0]);
  adapterTable(("Two hosts live beside a decode flood of " + std::to_string(plan.floodPerSecond) +
                "/s on the first channel").c_str(),
               r.at[1], r.reached[1]);
  // The second index 1 picks the honoured request, so the ignored one appears in the tables only.
  const liveFigures& live = r.at[0][1];
  const liveFigures& flood = r.at[1][1];
  const double liveP99 = p(live, 0.99);
  std::printf("\nTargets with the request honoured (with it ignored the figures are reported, "
              "not judged)\n");
  std::printf("  live: no unexplained call over 20 ms, none lost, p99 <= %.0f us: %s (%s, p99 "
              "%.1f us)\n",
              kAdapterP99LimitUs, verdict(clean(live) && liveP99 <= kAdapterP99LimitUs),
              cleanText(live).c_str(), liveP99);
  // The slack is the one used without an adapter, since the adapter's own delay is already in the
  // live p99: 12500 us there gives a limit of 19596 us.
  std::printf("  decode flood: the same, p99 <= live p99 + %.0f us: %s (%s, p99 %.1f us against "
              "a limit of %.1f us)\n",
              kFloodSlackUs, verdict(clean(flood) && p(flood, 0.99) <= liveP99 + kFloodSlackUs),
              cleanText(flood).c_str(), p(flood, 0.99), liveP99 + kFloodSlackUs);
  std::fflush(stdout);
}

void printLive(const livePlan& plan, const liveResults& r) {
  // The casts match %lld whatever integer type the durations count in.
  std::printf("\nLive coding, the simulator coding and paced at 921600 baud both ways: each host "
              "every %lld ms, all at once, encodes a frame and waits for it, then decodes one and "
              "waits; %d runs of %d slots per scenario and setting; a call is lost after %lld ms.\n",
              static_cast<long long>(plan.slot.count()), plan.runs, plan.slots,
              static_cast<long long>(plan.lostAfter.count()));
  // A positive value is printed as the SCHED_FIFO priority in use; zero or less selects the text
  // for a bench without real-time scheduling, which warns about the figures beside load.
  if (plan.standInPriority > 0) {
    std::printf("The simulator, the hosts and the probe of the bench's hold-ups at SCHED_FIFO %d; "
                "the daemon started at SCHED_OTHER, nice 0: \"priority on\" leaves rtpriority out "
                "of its configuration, \"priority off\" sets rtpriority = 0.\n",
                plan.standInPriority);
  } else {
    std::printf("The simulator, the hosts and the probe at the bench's own priority (real-time "
                "scheduling is not permitted here), so the figures beside load say little; the "
                "daemon started at SCHED_OTHER, nice 0.\n");
  }
  // Sets the order of the tables. A new scenario needs an entry here, a heading in title() and, if
  // it is to be judged, a verdict in targets().
  constexpr liveScenario kAll[] = {liveScenario::live, liveScenario::debugOn, liveScenario::flood,
                                   liveScenario::besideLoad};
  for (liveScenario s : kAll) table(s, plan, r);
  targets(r);
  std::fflush(stdout);
}

}  // namespace duskvale::bench
