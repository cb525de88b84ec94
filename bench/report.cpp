/*
 * Turns the benchmark's measured figures into the text on standard output: tables, ratio lines and
 * a met or MISSED verdict for each target. Measured times arrive in nanoseconds and are shown in
 * microseconds, and table cells are formatted to strings before they reach the one function that
 * aligns the columns. While the two scenario tables print, each compared pair is also collected
 * unrounded in a list, which is printed as ratio lines after both tables. The target verdicts
 * don't read that list: they recompute their values from the figures, so a changed formula may
 * need changing in both places. The fairness functions take only their own plan and figures and
 * can run alone.
 */
#include "bench/report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace duskvale::bench {

namespace {

constexpr long kRssTargetKiB = 4096;
constexpr double kFpsTarget = 10000;
// 1e9 / 3,548,177 ns gives about 281.8 packets per second.
constexpr double kLineFps = 1e9 / kWireNs;  // packets per second the line carries each way

// The precision is passed as an argument, so num(2.5, 0) and num(2.5, 2) share one format;
// snprintf cuts anything past 31 characters instead of overrunning the buffer.
std::string num(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }
// Counts the frames received, not those sent, so losses lower the rate: 1000 received in 4e9 ns is
// 250 frames/s. A window that never ran has no elapsed time and gives 0 instead of a division by
// zero.
double fps(const windowResult& w) {
  return w.elapsed.count() > 0 ? static_cast<double>(w.received) * 1e9 / w.elapsed.count() : 0;
}
// Callers pass the frames sent, so lost frames share the cost too: 5,000,000 ns over 1000 frames
// is 5 us each. No frames gives 0.
double cpuUsPerFrame(int64_t ns, uint64_t frames) {
  return frames > 0 ? static_cast<double>(ns) / 1000.0 / static_cast<double>(frames) : 0;
}
std::string lost(uint64_t lostFrames, uint64_t sent) {
  return std::to_string(lostFrames) + " of " + std::to_string(sent);
}

// Cells are strings so that one can be empty or hold "n/a (*)". The widths are minimums: a longer
// label is not cut but pushes its row out of line. The fairness table reuses the columns under
// other headings.
void row(const std::string& label, const std::string& dusk, const std::string& socat,
         const std::string& ratio, const std::string& floor = "") {
  std::printf("  %-36s %14s %14s %9s %12s\n", label.c_str(), dusk.c_str(), socat.c_str(),
              ratio.c_str(), floor.c_str());
}

// A figure where Duskvale and socat are compared: the value of each and their ratio.
struct compared {
  // The label carries the scenario's tag, because pairs from both scenarios end up in one list.
  std::string label;
  double dusk, socat;
};

// A dash stands for a ratio that has no divisor, so a zero socat figure never prints as infinity.
std::string ratioText(double d, double s) { return s > 0 ? num(d / s, 2) : "-"; }

// Prints the sequential part of a scenario's table and appends its pairs to `ratios`. Only the
// round trip and loss rows fill the pty-alone column; the CPU row leaves it empty.
void latencyRows(const scenarioFigures& f, std::vector<compared>& ratios, const char* tag) {
  struct q {
    const char* name;
    double at;
  };
  for (q quant : {q{"p50", 0.50}, q{"p99", 0.99}, q{"max", 1.0}}) {
    const double d = us(quantile(f.duskvale.seq.roundTripNs, quant.at));
    const double s = us(quantile(f.socat.seq.roundTripNs, quant.at));
    const double fl = us(quantile(f.floor.seq.roundTripNs, quant.at));
    row(std::string("round trip ") + quant.name + " (us)", num(d, 1), num(s, 1), ratioText(d, s),
        num(fl, 1));
    // The unrounded values are kept, so the later ratio line agrees with the ratio in the table.
    ratios.push_back({std::string(tag) + " round trip " + quant.name, d, s});
  }
  row("frames lost, sequential", lost(f.duskvale.seq.lost, f.duskvale.seq.sent),
      lost(f.socat.seq.lost, f.socat.seq.sent), "", lost(f.floor.seq.lost, f.floor.seq.sent));
  const double dc = cpuUsPerFrame(f.duskvale.seqCpuNs, f.duskvale.seq.sent);
  const double sc = cpuUsPerFrame(f.socat.seqCpuNs, f.socat.seq.sent);
  row("CPU per frame, sequential (us)", num(dc, 2), num(sc, 2), ratioText(dc, sc));
  ratios.push_back({std::string(tag) + " CPU per frame, sequential", dc, sc});
}

void loadRows(const scenarioPlan& p, const scenarioFigures& f, std::vector<compared>& ratios,
              const char* tag) {
  const double df = fps(f.duskvale.win), sf = fps(f.socat.win);
  row("throughput, window " + std::to_string(p.window) + " (frames/s)", num(df, 0), num(sf, 0),
      ratioText(df, sf));
  // Here a ratio above 1 favours Duskvale; for the other pairs collected, a ratio below 1 does.
  ratios.push_back({std::string(tag) + " throughput (higher is better)", df, sf});
  row("frames lost, windowed", lost(f.duskvale.win.lost(), f.duskvale.win.sent),
      lost(f.socat.win.lost(), f.socat.win.sent), "");
  const double dc = cpuUsPerFrame(f.duskvale.winCpuNs, f.duskvale.win.sent);
  const double sc = cpuUsPerFrame(f.socat.winCpuNs, f.socat.win.sent);
  row("CPU per frame, windowed (us)", num(dc, 2), num(sc, 2), ratioText(dc, sc));
  ratios.push_back({std::string(tag) + " CPU per frame, windowed", dc, sc});
  const double dr = static_cast<double>(f.duskvale.peakRssKiB);
  const double sr = static_cast<double>(f.socat.peakRssKiB);
  row("peak RSS (KiB)", num(dr, 0), num(sr, 0), ratioText(dr, sr));
  ratios.push_back({std::string(tag) + " peak RSS", dr, sr});
  // Only Duskvale has a three-channel run; the mark refers to the footnote that printReport prints
  // after both tables.
  row("three channels at once (frames/s)", num(fps(f.three), 0), "n/a (*)", "");
  row("three channels, frames lost", lost(f.three.lost(), f.three.sent), "n/a (*)", "");
  // One total over Duskvale's windowed and three-channel runs and socat's windowed run, though it
  // stands in the first column. The row appears only when the total is not zero.
  const uint64_t corrupt = f.duskvale.win.corrupt + f.three.corrupt + f.socat.win.corrupt;
  if (corrupt > 0) row("frames answered wrong (!)", std::to_string(corrupt), "", "");
}

void scenarioTable(const scenarioPlan& p, const scenarioFigures& f, std::vector<compared>& ratios,
                   const char* tag) {
  std::printf("\n%s\n", p.title.c_str());
  row("", "Duskvale", "socat", "D/socat", "pty alone");
  latencyRows(f, ratios, tag);
  loadRows(p, f, ratios, tag);
}

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// The verdict uses the unrounded ratio, so 1.004 prints as 1.00 and is still MISSED. A ratio of
// 1.25 adds "(by 25%)".
void ratioTarget(const char* what, double d, double s) {
  const double r = s > 0 ? d / s : 0;
  std::printf("target %-50s ratio %.2f <= 1.00: %s", what, r, verdict(r <= 1.0).c_str());
  if (r > 1.0) std::printf(" (by %.0f%%)", (r - 1.0) * 100);
  std::printf("\n");
}

void targets(const scenarioFigures& un, const scenarioFigures& pa) {
  std::printf("\n");
  for (const scenarioFigures* f : {&un, &pa}) {
    // The tag is chosen by address, so the two arguments must be different objects.
    const std::string tag = f == &un ? "unpaced" : "paced";
    // The joined string is a temporary that lives until the call returns, which is long enough for
    // ratioTarget to print it.
    ratioTarget((tag + " round trip p50, Duskvale/socat").c_str(),
                us(quantile(f->duskvale.seq.roundTripNs, .5)),
                us(quantile(f->socat.seq.roundTripNs, .5)));
    ratioTarget((tag + " round trip p99, Duskvale/socat").c_str(),
                us(quantile(f->duskvale.seq.roundTripNs, .99)),
                us(quantile(f->socat.seq.roundTripNs, .99)));
  }
  for (const scenarioFigures* f : {&un, &pa}) {
    const std::string tag = f == &un ? "unpaced" : "paced";
    ratioTarget((tag + " CPU per frame, windowed, Duskvale/socat").c_str(),
                cpuUsPerFrame(f->duskvale.winCpuNs, f->duskvale.win.sent),
                cpuUsPerFrame(f->socat.winCpuNs, f->socat.win.sent));
    ratioTarget((tag + " CPU per frame, sequential, Duskvale/socat").c_str(),
                cpuUsPerFrame(f->duskvale.seqCpuNs, f->duskvale.seq.sent),
                cpuUsPerFrame(f->socat.seqCpuNs, f->socat.seq.sent));
  }
  const double oneFps = fps(un.duskvale.win);
  std::printf("target one channel >= %.0f frames/s, none lost: %.0f frames/s, %llu lost: %s\n",
              kFpsTarget, oneFps, static_cast<unsigned long long>(un.duskvale.win.lost()),
              verdict(oneFps >= kFpsTarget && un.duskvale.win.lost() == 0).c_str());
  // The verdict allows 1% below the line's rate, so about 279.0 of 281.8 frames/s is enough, but
  // not a single lost frame.
  const double threeFps = fps(pa.three);
  std::printf("target three channels at the line's rate (%.1f/s), none lost: %.1f frames/s, "
              "%llu lost: %s\n",
              kLineFps, threeFps, static_cast<unsigned long long>(pa.three.lost()),
              verdict(threeFps >= 0.99 * kLineFps && pa.three.lost() == 0).c_str());
  // Subtracting the floor's median leaves what the relay itself adds. The result is in
  // microseconds, hence the factor 1000 against kWireNs below: 20 us is 20,000 ns, or 0.56% of the
  // wire time, and the limit is about 35.5 us.
  const double added = us(quantile(pa.duskvale.seq.roundTripNs, .5)) -
                       us(quantile(pa.floor.seq.roundTripNs, .5));
  std::printf("target paced: Duskvale adds < 1%% of the wire time (%.1f us): %.1f us = %.2f%%: %s\n",
              kWireNs / 1000, added, added * 1000 / kWireNs * 100,
              verdict(added * 1000 < 0.01 * kWireNs).c_str());
  // Growth is judged on the unpaced daemon, which carries the most frames.
  const long first = un.daemonRssKiB.empty() ? 0 : un.daemonRssKiB.front();
  const long last = un.daemonRssKiB.empty() ? 0 : un.daemonRssKiB.back();
  // The peak is the larger of the two scenarios' daemons, unlike the growth figures.
  const long peak = std::max(un.duskvale.peakRssKiB, pa.duskvale.peakRssKiB);
  // Growth has no tolerance: a last reading 1 KiB above the first misses the target.
  std::printf("target RSS < %ld KiB, not growing: peak %ld KiB; %ld KiB after warm-up, %ld KiB "
              "after %llu frames: %s\n",
              kRssTargetKiB, peak, first, last, static_cast<unsigned long long>(un.daemonFrames),
              verdict(peak < kRssTargetKiB && last <= first).c_str());
}

}  // namespace

// The stream may wait for one packet of the flood on the way to the chip and for one answer on
// the way back.
constexpr double kFairSlackNs = 2 * kWireNs;
// Just under the line's 281.8 frames/s: it leaves about 23 us per frame beyond the 3548 us of wire
// time.
constexpr double kOneChannelFpsTarget = 280;

void printFairness(const fairnessPlan& p, const fairnessFigures& f) {
  std::printf("\n%s\n", p.title.c_str());
  row("", "alone", "beside flood", "difference");
  struct q {
    const char* name;
    double at;
  };
  for (q quant : {q{"p50", 0.50}, q{"p90", 0.90}, q{"p99", 0.99}, q{"max", 1.0}}) {
    const double a = us(quantile(f.alone.roundTripNs, quant.at));
    const double b = us(quantile(f.beside.roundTripNs, quant.at));
    row(std::string("stream round trip ") + quant.name + " (us)", num(a, 1), num(b, 1),
        num(b - a, 1));
  }
  row("stream frames lost", lost(f.alone.lost, f.alone.sent), lost(f.beside.lost, f.beside.sent),
      "");
  // The flood has no figure in the "alone" column, since that condition is the stream without it.
  row("flood on 0x41, window " + std::to_string(p.floodWindow) + " (frames/s)", "",
      num(fps(f.flood), 0), "");
  row("flood frames lost", "", lost(f.flood.lost(), f.flood.sent), "");
  // This run has the line to itself, so its figures go under "alone".
  row("one channel, window " + std::to_string(p.window) + " (frames/s)",
      num(fps(f.oneChannel), 1), "", "");
  row("one channel, frames lost", lost(f.oneChannel.lost(), f.oneChannel.sent), "", "");
  const uint64_t corrupt = f.flood.corrupt + f.oneChannel.corrupt;
  if (corrupt > 0) row("frames answered wrong (!)", std::to_string(corrupt), "", "");
}

void fairnessTargets(const fairnessFigures& f) {
  std::printf("\n");
  const double a = us(quantile(f.alone.roundTripNs, .99));
  const double b = us(quantile(f.beside.roundTripNs, .99));
  // Both terms are in microseconds: the slack is about 7096.4, so a p99 of 7400 alone allows
  // 14,496.4 beside the flood.
  const double limit = a + kFairSlackNs / 1000;
  // An empty sample can't pass, nor can a stream that lost frames, whose missing round trips would
  // not show in the p99.
  std::printf("target stream p99 beside a flood <= p99 alone + two packets' wire time "
              "(%.1f + %.1f = %.1f us): %.1f us: %s\n",
              a, kFairSlackNs / 1000, limit, b,
              verdict(b <= limit && f.beside.lost == 0 && !f.beside.roundTripNs.empty()).c_str());
  const double one = fps(f.oneChannel);
  std::printf("target one channel alone, paced, >= %.0f frames/s, none lost: %.1f frames/s, "
              "%llu lost: %s\n",
              kOneChannelFpsTarget, one, static_cast<unsigned long long>(f.oneChannel.lost()),
              verdict(one >= kOneChannelFpsTarget && f.oneChannel.lost() == 0).c_str());
}

// The array references accept exactly two elements, and the order matters: the tags, headings and
// targets all take index 0 as unpaced and index 1 as paced.
void printReport(const scenarioPlan (&plans)[2], const scenarioFigures (&figs)[2]) {
  std::vector<compared> ratios;
  scenarioTable(plans[0], figs[0], ratios, "unpaced");
  std::printf("  (Duskvale keeps its writes to the nominal rate of its serial line, 921600 baud, by "
              "its own\n  account of the line's time, however fast the simulator takes them: "
              "unpaced, its figures\n  are bound by that, at most %.1f frames/s.)\n",
              kLineFps);
  scenarioTable(plans[1], figs[1], ratios, "paced");
  const double added = us(quantile(figs[1].duskvale.seq.roundTripNs, .5)) -
                       us(quantile(figs[1].floor.seq.roundTripNs, .5));
  // Printed directly with the label and first-column widths of row(), so the value lines up under
  // Duskvale without padding for the other columns.
  std::printf("  %-36s %14s\n", "p50 above the pty alone (us)", num(added, 1).c_str());
  std::printf("  %-36s %14s\n", "  as a share of the wire time",
              (num(added * 1000 / kWireNs * 100, 2) + "%").c_str());
  for (int i = 0; i < 2; ++i) {
    std::printf("%s daemon VmRSS (KiB) after warm-up, each turn, three channels:",
                i == 0 ? "unpaced" : "paced");
    // The order of the readings matters: the growth target compares the first of the unpaced list
    // with its last.
    for (long kib : figs[i].daemonRssKiB) std::printf(" %ld", kib);
    std::printf("\n");
  }
  std::printf("\n(*) socat relays one UDP port to one serial device: it cannot share the chip's "
              "three channels.\nThe pty-alone column is the benchmark writing device frames "
              "straight to the simulator's\npseudo-terminal: the floor that no relay can go "
              "below.\n\n");
  for (const compared& c : ratios) {
    std::printf("ratio Duskvale/socat, %-44s %s\n", c.label.c_str(),
                ratioText(c.dusk, c.socat).c_str());
  }
  targets(figs[0], figs[1]);
}

}  // namespace duskvale::bench
