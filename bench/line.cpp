#include "bench/line.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "bench/report.h"

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 100;
constexpr std::chrono::seconds kWindowLimit{60};
// After the last answer, the time the relays get to settle before the idle stretch begins
// (the daemon's answers, counters and the like are behind it by then).
constexpr std::chrono::seconds kSettle{2};
constexpr long kRssTargetKiB = 4096;
constexpr double kLineFps = 1e9 / kWireNs;

void warmUp(relay& r) {
  sequentialResult ignored;
  runSequential(r.eps[0], r.seqs[0], kWarmUpFrames, clockType::now() + std::chrono::minutes(1),
                ignored);
}

void add(sequentialResult& sum, const sequentialResult& r) {
  sum.roundTripNs.insert(sum.roundTripNs.end(), r.roundTripNs.begin(), r.roundTripNs.end());
  sum.sent += r.sent;
  sum.lost += r.lost;
}

void add(windowResult& sum, const windowResult& r) {
  sum.sent += r.sent;
  sum.received += r.received;
  sum.corrupt += r.corrupt;
  sum.elapsed += r.elapsed;
}

// Both relays idle over the same stretch, so that what else the machine does then falls on both.
void idleStretch(const linePlan& plan, relay& dusk, relay& socat, lineFigures& out) {
  std::this_thread::sleep_for(kSettle);
  const int64_t d0 = contextSwitches(dusk.relayPid());
  const int64_t s0 = contextSwitches(socat.relayPid());
  const auto start = clockType::now();
  std::this_thread::sleep_for(plan.idle);
  const double seconds = std::chrono::duration<double>(clockType::now() - start).count();
  const int64_t d1 = contextSwitches(dusk.relayPid());
  const int64_t s1 = contextSwitches(socat.relayPid());
  if (d0 >= 0 && d1 >= 0) out.duskvale.idleWakeupsPerSecond = (d1 - d0) / seconds;
  if (s0 >= 0 && s1 >= 0) out.socat.idleWakeupsPerSecond = (s1 - s0) / seconds;
}

std::string num(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

double fps(const windowResult& w) {
  return w.elapsed.count() > 0 ? static_cast<double>(w.received) * 1e9 / w.elapsed.count() : 0;
}

double cpuUsPerFrame(const lineRelay& r) {
  static const double tickUs = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return r.win.received > 0 ? static_cast<double>(r.winCpuTicks) * tickUs /
                                  static_cast<double>(r.win.received)
                            : 0;
}

void row(const std::string& label, const std::string& dusk, const std::string& socat,
         const std::string& ratio, const std::string& floor = "") {
  std::printf("  %-44s %12s %12s %8s %12s\n", label.c_str(), dusk.c_str(), socat.c_str(),
              ratio.c_str(), floor.c_str());
}

std::string ratioText(double d, double s) { return s > 0 ? num(d / s, 2) : "-"; }

std::string lost(const sequentialResult& r) {
  return std::to_string(r.lost) + " of " + std::to_string(r.sent);
}
std::string lost(const windowResult& r) {
  return std::to_string(r.lost()) + " of " + std::to_string(r.sent);
}

void verdict(bool met, const std::string& text) {
  std::printf("  %-5s %s\n", met ? "met" : "MISS", text.c_str());
}

}  // namespace

bool runLine(const linePlan& plan, const scratchDir& dir, lineFigures& out, std::string& err) {
  relayPlan relays = plan.relays;
  relays.simOptions = {"--baud", "921600"};
  std::unique_ptr<relay> dusk = startDuskvale(relays, dir, "line", err);
  if (!dusk) return false;
  std::unique_ptr<relay> socat = startSocat(relays, dir, "line", err);
  if (!socat) return false;
  std::unique_ptr<relay> floor = startFloor(relays, dir, "line", err);
  if (!floor) return false;
  for (relay* r : {dusk.get(), socat.get(), floor.get()}) warmUp(*r);

  idleStretch(plan, *dusk, *socat, out);

  relay* all[3] = {dusk.get(), socat.get(), floor.get()};
  lineRelay* figs[3] = {&out.duskvale, &out.socat, &out.floor};
  const auto until = clockType::now() + std::chrono::minutes(5);
  const int perTurn = plan.latencyFrames / plan.latencyTurns;
  for (int turn = 0; turn < plan.latencyTurns; ++turn) {
    for (int k = 0; k < 3; ++k) {
      const int i = turn % 2 == 0 ? k : 2 - k;
      sequentialResult r;
      runSequential(all[i]->eps[0], all[i]->seqs[0], perTurn, until, r);
      add(figs[i]->seq, r);
    }
  }

  const int perWindow = plan.windowFrames / plan.windowTurns;
  for (int turn = 0; turn < plan.windowTurns; ++turn) {
    for (int k = 0; k < 2; ++k) {
      const int i = turn % 2 == 0 ? k : 1 - k;
      relay& r = *all[i];
      const int64_t before = cpuTicks(r.relayPid());
      const int64_t switchesBefore = contextSwitches(r.relayPid());
      const windowResult w =
          runWindow({&r.eps[0]}, {&r.seqs[0]}, perWindow, plan.window, kWindowLimit);
      figs[i]->winCpuTicks += cpuTicks(r.relayPid()) - before;
      figs[i]->winSwitches += contextSwitches(r.relayPid()) - switchesBefore;
      add(figs[i]->win, w);
    }
  }
  out.duskvale.peakRssKiB = statusKiB(dusk->relayPid(), "VmHWM:");
  out.socat.peakRssKiB = statusKiB(socat->relayPid(), "VmHWM:");
  return true;
}

void printLine(const linePlan& plan, const lineFigures& f) {
  std::printf("\nAt the line's pace: each simulator receives and sends at the wire time of 921600 "
              "baud, 8N1 (--echo)\n");
  row("", "Duskvale", "socat", "ratio", "bare line");
  const double dw = f.duskvale.idleWakeupsPerSecond, sw = f.socat.idleWakeupsPerSecond;
  row("idle wake-ups a second (" + std::to_string(plan.idle.count()) + " s, all threads)",
      num(dw, 1), num(sw, 1), "");
  struct q {
    const char* name;
    double at;
  };
  double added[3][2] = {};  // [p50, p95, p99][duskvale, socat]
  int qi = 0;
  for (q quant : {q{"p50", 0.50}, q{"p95", 0.95}, q{"p99", 0.99}}) {
    const double d = us(quantile(f.duskvale.seq.roundTripNs, quant.at));
    const double s = us(quantile(f.socat.seq.roundTripNs, quant.at));
    const double fl = us(quantile(f.floor.seq.roundTripNs, quant.at));
    row(std::string("round trip ") + quant.name + " (us)", num(d, 0), num(s, 0), ratioText(d, s),
        num(fl, 0));
    added[qi][0] = d - fl;
    added[qi][1] = s - fl;
    row(std::string("  added over the bare line, ") + quant.name + " (us)", num(d - fl, 0),
        num(s - fl, 0), ratioText(d - fl, s - fl));
    ++qi;
  }
  row("frames lost, one at a time", lost(f.duskvale.seq), lost(f.socat.seq), "",
      lost(f.floor.seq));
  const double dc = cpuUsPerFrame(f.duskvale), sc = cpuUsPerFrame(f.socat);
  row("CPU per frame, window " + std::to_string(plan.window) + " (us)", num(dc, 0), num(sc, 0),
      ratioText(dc, sc));
  const auto perFrame = [](const lineRelay& r) {
    return r.win.received > 0 ? static_cast<double>(r.winSwitches) / r.win.received : 0;
  };
  const double dsw = perFrame(f.duskvale), ssw = perFrame(f.socat);
  row("context switches per frame, window " + std::to_string(plan.window), num(dsw, 1),
      num(ssw, 1), ratioText(dsw, ssw));
  const double df = fps(f.duskvale.win), sf = fps(f.socat.win);
  row("frames a second, window " + std::to_string(plan.window), num(df, 0), num(sf, 0),
      ratioText(df, sf), "line " + num(kLineFps, 0));
  row("frames lost, windowed", lost(f.duskvale.win), lost(f.socat.win), "");
  row("peak RSS (KiB)", std::to_string(f.duskvale.peakRssKiB), std::to_string(f.socat.peakRssKiB),
      "");
  std::printf("Targets:\n");
  verdict(dw >= 0 && dw <= 1.0, "idle: at most 1 wake-up a second (" + num(dw, 1) + ")");
  verdict(dc <= 0.8 * sc, "CPU per frame at the line's rate at most 0.8x socat's (" +
                              ratioText(dc, sc) + "x)");
  verdict(added[0][0] <= added[0][1], "round trip added over the bare line, p50, at most socat's (" +
                                          num(added[0][0], 0) + " us against " +
                                          num(added[0][1], 0) + " us)");
  verdict(added[1][0] <= added[1][1], "the same at p95 (" + num(added[1][0], 0) +
                                          " us against " + num(added[1][1], 0) + " us)");
  verdict(added[2][0] <= added[2][1], "the same at p99 (" + num(added[2][0], 0) +
                                          " us against " + num(added[2][1], 0) + " us)");
  verdict(f.duskvale.peakRssKiB > 0 && f.duskvale.peakRssKiB < kRssTargetKiB,
          "peak RSS under 4 MiB");
  verdict(df >= 0.99 * kLineFps && f.duskvale.win.lost() == 0,
          "one channel at 99 % of the line's rate or more, nothing lost (" +
              num(100.0 * df / kLineFps, 1) + " %)");
}

}  // namespace duskvale::bench
