/*
 * Starts several relays side by side, measures them in turns, and prints the figures as a table
 * with verdicts. runLine brings the relays up and warms them, adds the load, then takes the idle
 * stretch, the single-frame round trips and the windowed runs, in that order. Each relay's figures
 * gather in one lineRelay column, and printLine works from those columns and the plan alone. A
 * relay and its column share one index throughout runLine, so both lists must grow together.
 */
#include "bench/line.h"

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "bench/report.h"
#include "settings/info.h"

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 100;
constexpr std::chrono::seconds kWindowLimit{60};
// After the last answer, the time the relays get to settle before the idle stretch begins
// (the daemon's answers, counters and the like are behind it by then).
constexpr std::chrono::seconds kSettle{2};
constexpr long kRssTargetKiB = 4096;
// Frames a second the wire allows, from one frame's wire time in nanoseconds: 4,000,000 ns would
// give 250.
constexpr double kLineFps = 1e9 / kWireNs;

// The result is dropped, so whatever the first frames cost stays out of the figures.
void warmUp(relay& r) {
  sequentialResult ignored;
  runSequential(r.eps[0], r.seqs[0], kWarmUpFrames, clockType::now() + std::chrono::minutes(1),
                ignored);
}

// Keeps every round trip instead of a figure per turn, so the quantiles are later taken over the
// samples of all turns together.
void add(sequentialResult& sum, const sequentialResult& r) {
  sum.roundTripNs.insert(sum.roundTripNs.end(), r.roundTripNs.begin(), r.roundTripNs.end());
  sum.sent += r.sent;
  sum.lost += r.lost;
}

// Sums only the time spent inside this relay's own windows, so the frame rate is not diluted by
// the turns of the others.
void add(windowResult& sum, const windowResult& r) {
  sum.sent += r.sent;
  sum.received += r.received;
  sum.corrupt += r.corrupt;
  sum.elapsed += r.elapsed;
}

// Every relay idle over the same stretch, so that what else the machine does then falls on all.
void idleStretch(const linePlan& plan, const std::vector<relay*>& all, lineFigures& out) {
  std::this_thread::sleep_for(kSettle);
  std::vector<int64_t> before;
  for (size_t i = 0; i < all.size(); ++i) {
    // The bare line has no relay process to count; -1 makes the second loop skip it, and its table
    // cell stays blank.
    before.push_back(out.relays[i].isFloor ? -1 : contextSwitches(all[i]->relayPid()));
  }
  const auto start = clockType::now();
  std::this_thread::sleep_for(plan.idle);
  // Divides by the time that really passed, as a sleep may overrun: 15 switches in 10 s make 1.5 a
  // second.
  const double seconds = std::chrono::duration<double>(clockType::now() - start).count();
  for (size_t i = 0; i < all.size(); ++i) {
    if (before[i] < 0) continue;
    const int64_t after = contextSwitches(all[i]->relayPid());
    // A failed second reading leaves the figure at -1, which printLine shows as blank and counts
    // as a miss of the idle target.
    if (after >= 0) out.relays[i].idleWakeupsPerSecond = (after - before[i]) / seconds;
  }
}

std::string num(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// Elapsed time is in nanoseconds: 3000 frames in 12,000,000,000 ns give 250. With no time measured
// the rate is 0.
double fps(const windowResult& w) {
  return w.elapsed.count() > 0 ? static_cast<double>(w.received) * 1e9 / w.elapsed.count() : 0;
}

// Ticks are coarse, so they are summed over all windows before dividing. At 100 ticks a second one
// tick is 10,000 us, and 30 ticks over 3000 frames come to 100 us a frame.
double cpuUsPerFrame(const lineRelay& r) {
  static const double tickUs = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return r.win.received > 0 ? static_cast<double>(r.winCpuTicks) * tickUs /
                                  static_cast<double>(r.win.received)
                            : 0;
}

// A row of the table: the label, then one cell per relay.
void row(const std::string& label, const std::vector<std::string>& cells) {
  std::printf("  %-40s", label.c_str());
  for (const std::string& c : cells) std::printf(" %11s", c.c_str());
  std::printf("\n");
}

std::string ratioText(double d, double s) { return s > 0 ? num(d / s, 2) : "-"; }

// The member pointer picks the role flag to set. A column named without one is shown in the table
// but takes no part in the targets, as find looks columns up by flag.
lineRelay named(const std::string& name, bool lineRelay::*role = nullptr) {
  lineRelay r;
  r.name = name;
  if (role != nullptr) r.*role = true;
  return r;
}

// The result points into the given figures and is valid only as long as they are; null when no
// column has the role.
const lineRelay* find(const lineFigures& f, bool lineRelay::*role) {
  for (const lineRelay& r : f.relays) {
    if (r.*role) return &r;
  }
  return nullptr;
}

std::string lost(const sequentialResult& r) {
  return std::to_string(r.lost) + " of " + std::to_string(r.sent);
}
std::string lost(const windowResult& r) {
  return std::to_string(r.lost()) + " of " + std::to_string(r.sent);
}

// Only prints: a miss changes no return value and stops nothing.
void verdict(bool met, const std::string& text) {
  std::printf("  %-5s %s\n", met ? "met" : "MISS", text.c_str());
}

}  // namespace

bool runLine(const linePlan& plan, linePlan::condition beside, const scratchDir& dir,
             lineFigures& out, std::string& err) {
  relayPlan relays = plan.relays;
  relays.simOptions = {"--baud", "921600"};
  // Two busy processes with the CPUs kept awake give line2-awake, so the conditions' files do not
  // share names.
  const std::string tag =
      "line" + std::to_string(beside.busyProcesses) + (beside.awake ? "-awake" : "");
  out = lineFigures{};
  out.beside = beside;
  std::vector<std::unique_ptr<relay>> started;
  std::vector<relay*> all;
  // Each relay as it comes up, with its column; the first that does not ends the comparison.
  const auto keep = [&](std::unique_ptr<relay> r, lineRelay column) {
    if (!r) return false;
    all.push_back(r.get());
    started.push_back(std::move(r));
    out.relays.push_back(std::move(column));
    return true;
  };
  relayPlan ordinary = relays;
  // Appended to the plan's own settings, which stay in force; they must be empty or end in a
  // newline.
  ordinary.duskvaleSettings += "rtpriority = 0\n";
  relayPlan other = relays;
  other.daemonPath = plan.compareDaemon;
  relayPlan fifo = relays;
  fifo.socatSchedule = childSchedule::realTime(kDefaultRTPriority);
  // The order here is the order of the table's columns. Evaluation stops at the first relay that
  // fails, so none after it is started, and the comparison daemon is skipped when no path was
  // given.
  if (!keep(startDuskvale(relays, dir, tag + "-default", err),
            named("Duskvale", &lineRelay::isDaemon)) ||
      !keep(startDuskvale(ordinary, dir, tag + "-rt0", err), named("rtprio 0")) ||
      (!plan.compareDaemon.empty() &&
       !keep(startDuskvale(other, dir, tag + "-compare", err), named("compared"))) ||
      !keep(startSocat(relays, dir, tag, err), named("socat", &lineRelay::isSocat)) ||
      !keep(startSocat(fifo, dir, tag + "-fifo", err), named("socat FIFO")) ||
      !keep(startFloor(relays, dir, tag, err), named("bare line", &lineRelay::isFloor))) {
    return false;
  }
  // Done before the busy processes start, so every relay warms up under the same quiet conditions.
  for (relay* r : all) warmUp(*r);

  // Held until the function returns, so the load lasts through the idle stretch and both kinds of
  // run.
  std::vector<child> busyProcs;
  for (int i = 0; i < beside.busyProcesses; ++i) {
    busyProcs.push_back(busyProcess(dir.file(tag + "-busy" + std::to_string(i) + ".log")));
  }
  if (beside.awake) {
    for (child& c : keepCpusAwake()) busyProcs.push_back(std::move(c));
  }
  idleStretch(plan, all, out);

  const size_t n = all.size();
  // One deadline for the sequential turns of all relays together, not for each turn.
  const auto until = clockType::now() + std::chrono::minutes(5);
  // Must have at least one turn to divide by. 1200 frames in 12 turns make 100 each; a remainder
  // is dropped, so 1205 would also make 100.
  const int perTurn = plan.latencyFrames / plan.latencyTurns;
  for (int turn = 0; turn < plan.latencyTurns; ++turn) {
    for (size_t k = 0; k < n; ++k) {
      // Odd turns run backwards: with five relays, 0 to 4 and then 4 to 0, so a steady drift in
      // the machine's load does not keep favouring the same relay.
      const size_t i = turn % 2 == 0 ? k : n - 1 - k;
      sequentialResult r;
      runSequential(all[i]->eps[0], all[i]->seqs[0], perTurn, until, r);
      add(out.relays[i].seq, r);
    }
  }

  // The windowed runs measure the relay process's CPU: the bare line has none.
  std::vector<size_t> relayed;
  // Holds indices into the full list, not relays, so that results still land in the right column
  // once the bare line is left out.
  for (size_t i = 0; i < n; ++i) {
    if (!out.relays[i].isFloor) relayed.push_back(i);
  }
  const int perWindow = plan.windowFrames / plan.windowTurns;
  for (int turn = 0; turn < plan.windowTurns; ++turn) {
    for (size_t k = 0; k < relayed.size(); ++k) {
      const size_t i = relayed[turn % 2 == 0 ? k : relayed.size() - 1 - k];
      relay& r = *all[i];
      // Read right around this relay's own window, so that what its process does during the other
      // relays' turns is not charged to its frames.
      const int64_t before = cpuTicks(r.relayPid());
      const int64_t switchesBefore = contextSwitches(r.relayPid());
      const windowResult w =
          runWindow({&r.eps[0]}, {&r.seqs[0]}, perWindow, plan.window, kWindowLimit);
      out.relays[i].winCpuTicks += cpuTicks(r.relayPid()) - before;
      out.relays[i].winSwitches += contextSwitches(r.relayPid()) - switchesBefore;
      add(out.relays[i].win, w);
    }
  }
  // Read last because VmHWM is the highest point of the process's whole life so far, and so covers
  // the warm-up and both kinds of run.
  for (size_t i : relayed) out.relays[i].peakRssKiB = statusKiB(all[i]->relayPid(), "VmHWM:");
  return true;
}

void printLine(const linePlan& plan, const lineFigures& f) {
  const std::string beside =
      (f.beside.busyProcesses == 0 ? std::string("nothing else running")
                                   : "beside " + std::to_string(f.beside.busyProcesses) +
                                         " busy processes at an ordinary priority") +
      "; " + idleCpusNote(f.beside.awake);
  std::printf("\nAt the line's pace: each simulator receives and sends at the wire time of 921600 "
              "baud, 8N1 (--echo); %s\n",
              beside.c_str());
  std::printf("  Duskvale: as it starts; rtprio 0: with rtpriority = 0; socat FIFO: socat at "
              "SCHED_FIFO %d, the daemon's priority\n",
              kDefaultRTPriority);
  if (!plan.compareDaemon.empty()) {
    std::printf("  compared: %s, as it starts\n", plan.compareDaemon.c_str());
  }
  const lineRelay* dusk = find(f, &lineRelay::isDaemon);
  const lineRelay* socat = find(f, &lineRelay::isSocat);
  const lineRelay* floor = find(f, &lineRelay::isFloor);
  // The added round trips and the targets need all three roles; without one of them only the
  // heading lines are printed.
  if (dusk == nullptr || socat == nullptr || floor == nullptr) return;
  // Builds one cell per relay in column order, which keeps every row aligned with the row of
  // names.
  const auto cells = [&f](const std::function<std::string(const lineRelay&)>& cell) {
    std::vector<std::string> out;
    for (const lineRelay& r : f.relays) out.push_back(cell(r));
    return out;
  };
  row("", cells([](const lineRelay& r) { return r.name; }));
  row("idle wake-ups a second (" + std::to_string(plan.idle.count()) + " s, all threads)",
      cells([](const lineRelay& r) {
        return r.idleWakeupsPerSecond < 0 ? std::string() : num(r.idleWakeupsPerSecond, 1);
      }));
  struct q {
    const char* name;
    double at;
  };
  const q quants[3] = {{"p50", 0.50}, {"p95", 0.95}, {"p99", 0.99}};
  double floorAt[3];
  // Worked out first, as both the table and the targets subtract these.
  for (int qi = 0; qi < 3; ++qi) floorAt[qi] = us(quantile(floor->seq.roundTripNs, quants[qi].at));
  for (int qi = 0; qi < 3; ++qi) {
    const double at = quants[qi].at;
    row(std::string("round trip ") + quants[qi].name + " (us)", cells([at](const lineRelay& r) {
          return num(us(quantile(r.seq.roundTripNs, at)), 0);
        }));
    const double base = floorAt[qi];
    // The difference of two quantiles, not a quantile of differences: a p50 of 9000 us over a bare
    // line at 8000 us shows 1000.
    row(std::string("  added over the bare line (us)"), cells([at, base](const lineRelay& r) {
          return r.isFloor ? std::string() : num(us(quantile(r.seq.roundTripNs, at)) - base, 0);
        }));
  }
  row("frames lost, one at a time", cells([](const lineRelay& r) { return lost(r.seq); }));
  row("CPU per frame, window " + std::to_string(plan.window) + " (us)",
      cells([](const lineRelay& r) { return r.isFloor ? std::string() : num(cpuUsPerFrame(r), 0); }));
  row("context switches per frame, window " + std::to_string(plan.window),
      cells([](const lineRelay& r) {
        // Blank when no frame came back, which also avoids dividing by zero.
        return r.isFloor || r.win.received == 0
                   ? std::string()
                   : num(static_cast<double>(r.winSwitches) / r.win.received, 1);
      }));
  row("frames a second, window " + std::to_string(plan.window),
      cells([](const lineRelay& r) { return r.isFloor ? std::string() : num(fps(r.win), 0); }));
  row("frames lost, windowed",
      cells([](const lineRelay& r) { return r.isFloor ? std::string() : lost(r.win); }));
  row("peak RSS (KiB)", cells([](const lineRelay& r) {
        return r.isFloor ? std::string() : std::to_string(r.peakRssKiB);
      }));

  std::printf("Targets (Duskvale as it starts, against socat as it starts):\n");
  const double dw = dusk->idleWakeupsPerSecond;
  // Judged only in the quiet condition, with neither busy processes nor spinners running.
  if (f.beside.busyProcesses == 0 && !f.beside.awake) {
    verdict(dw >= 0 && dw <= 1.0, "idle: at most 1 wake-up a second (" + num(dw, 1) + ")");
  }
  const double dc = cpuUsPerFrame(*dusk), sc = cpuUsPerFrame(*socat);
  verdict(dc <= sc, "CPU per frame at the line's rate at most socat's (" + ratioText(dc, sc) + "x)");
  for (int qi = 0; qi < 3; ++qi) {
    // The same floor comes off both sides, so it does not sway the comparison; it only makes the
    // printed figures show the relay's own share.
    const double d = us(quantile(dusk->seq.roundTripNs, quants[qi].at)) - floorAt[qi];
    const double s = us(quantile(socat->seq.roundTripNs, quants[qi].at)) - floorAt[qi];
    verdict(d <= s, std::string("round trip added over the bare line, ") + quants[qi].name +
                        ", at most socat's (" + num(d, 0) + " us against " + num(s, 0) + " us)");
  }
  // The lower bound turns a peak left at -1 into a miss; exactly 4096 KiB misses too.
  verdict(dusk->peakRssKiB > 0 && dusk->peakRssKiB < kRssTargetKiB, "peak RSS under 4 MiB");
  const double df = fps(dusk->win);
  // The rate may fall 1 % short, but a single lost frame is a miss at any rate.
  verdict(df >= 0.99 * kLineFps && dusk->win.lost() == 0,
          "one channel at 99 % of the line's rate or more, nothing lost (" +
              num(100.0 * df / kLineFps, 1) + " %)");
}

}  // namespace duskvale::bench
