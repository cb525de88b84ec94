/*
 * Drives traffic through freshly started relays and gathers round trips, throughput, CPU time and
 * memory into the caller's figures. Each run starts its relays, warms them up untallied (the soak
 * excepted), then measures in turns whose results are summed. The phases share each relay's
 * endpoints and sequence counters, so they run one after another. A false return means that a
 * relay did not start; lost frames show up in the figures instead.
 */
#include "bench/measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;

constexpr int kWarmUpFrames = 200;
// Bounds a single runWindow call, so a scenario's budget does not cut short a windowed run under
// way.
constexpr std::chrono::seconds kWindowLimit{60};  // per windowed run

// Only the turns' own time is summed, so a rate over the total leaves out the other relay's turns.
void add(windowResult& sum, const windowResult& r) {
  sum.sent += r.sent;
  sum.received += r.received;
  sum.corrupt += r.corrupt;
  sum.elapsed += r.elapsed;
}

// CPU time the relaying process of `r` spends in `work`; 0 for the floor, which has none.
template <class F>
int64_t cpuOf(relay& r, F&& work) {
  const pid_t pid = r.relayPid();
  const int64_t before = pid > 0 ? cpuTimeNs(pid) : 0;
  work();
  return pid > 0 ? cpuTimeNs(pid) - before : 0;
}

void warmUp(relay& r, clockType::time_point until) {
  sequentialResult ignored;
  runSequential(r.eps[0], r.seqs[0], kWarmUpFrames, until, ignored);
}

// Sequential frames in turns; the order of the relays is reversed every other turn.
void latencyTurns(const scenarioPlan& plan, std::vector<relay*> relays,
                  std::vector<relayFigures*> figs, clockType::time_point until) {
  // 5000 frames in 50 turns make 100 each. A remainder is not sent, and the number of turns must
  // not be zero.
  const int perTurn = plan.latencyFrames / plan.latencyTurns;
  for (int turn = 0; turn < plan.latencyTurns; ++turn) {
    for (size_t k = 0; k < relays.size(); ++k) {
      // Three relays run as 0, 1, 2 on even turns and 2, 1, 0 on odd ones. The same index picks
      // the figures, so both lists must be in the same order.
      const size_t i = turn % 2 == 0 ? k : relays.size() - 1 - k;
      relay& r = *relays[i];
      figs[i]->seqCpuNs +=
          cpuOf(r, [&] { runSequential(r.eps[0], r.seqs[0], perTurn, until, figs[i]->seq); });
    }
  }
}

void windowTurns(const scenarioPlan& plan, relay& dusk, relay& socat, scenarioFigures& out,
                 clockType::time_point until) {
  const int perTurn = plan.windowFrames / plan.windowTurns;
  relay* relays[2] = {&dusk, &socat};
  relayFigures* figs[2] = {&out.duskvale, &out.socat};
  // The deadline is checked between turns only, so both relays always get the same number of
  // turns.
  for (int turn = 0; turn < plan.windowTurns && clockType::now() < until; ++turn) {
    for (int k = 0; k < 2; ++k) {
      const int i = turn % 2 == 0 ? k : 1 - k;
      relay& r = *relays[i];
      windowResult w;
      figs[i]->winCpuNs += cpuOf(r, [&] {
        w = runWindow({&r.eps[0]}, {&r.seqs[0]}, perTurn, plan.window, kWindowLimit);
      });
      add(figs[i]->win, w);
    }
    out.daemonRssKiB.push_back(statusKiB(dusk.relayPid(), "VmRSS:"));
  }
}

}  // namespace

int64_t quantile(std::vector<int64_t> ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  // Nearest rank counts from 1: q = 0.99 over 250 samples gives 247.5, rounded up to 248, which is
  // index 247.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(ns.size())));
  // The clamp lifts the rank 0 of q = 0 to the first sample.
  return ns[std::clamp<size_t>(rank, 1, ns.size()) - 1];
}

bool runScenario(const scenarioPlan& plan, const scratchDir& dir, scenarioFigures& out,
                 std::string& err) {
  const std::string tag = plan.relays.simOptions.empty() ? "unpaced" : "paced";
  std::unique_ptr<relay> dusk = startDuskvale(plan.relays, dir, tag, err);
  // Returning early destroys the relays already started, through their unique_ptr.
  if (!dusk) return false;
  std::unique_ptr<relay> socat = startSocat(plan.relays, dir, tag, err);
  if (!socat) return false;
  std::unique_ptr<relay> floor = startFloor(plan.relays, dir, tag, err);
  if (!floor) return false;

  // Taken after the start-up, so the budget covers the warm-up and the measuring but not the
  // launching.
  const auto until = clockType::now() + plan.budget;
  for (relay* r : {dusk.get(), socat.get(), floor.get()}) warmUp(*r, until);
  out.daemonRssKiB.push_back(statusKiB(dusk->relayPid(), "VmRSS:"));

  latencyTurns(plan, {dusk.get(), socat.get(), floor.get()},
               {&out.duskvale, &out.socat, &out.floor}, until);
  windowTurns(plan, *dusk, *socat, out, until);

  // These point into the relay's own vectors, which must not be resized while runWindow uses them.
  std::vector<endpoint*> eps;
  std::vector<uint32_t*> seqs;
  for (size_t i = 0; i < dusk->eps.size(); ++i) {
    eps.push_back(&dusk->eps[i]);
    seqs.push_back(&dusk->seqs[i]);
  }
  out.three = runWindow(eps, seqs, plan.threeFrames, plan.window, kWindowLimit);
  out.daemonRssKiB.push_back(statusKiB(dusk->relayPid(), "VmRSS:"));

  // VmHWM is the peak of the process's whole life, so it is read last; for the daemon it includes
  // the three-channel run.
  out.duskvale.peakRssKiB = statusKiB(dusk->relayPid(), "VmHWM:");
  out.socat.peakRssKiB = statusKiB(socat->relayPid(), "VmHWM:");
  // warmUp discards its counts, so its frames are added as a constant.
  out.daemonFrames = kWarmUpFrames + out.duskvale.seq.sent + out.duskvale.win.sent +
                     out.three.sent;
  return true;
}

namespace {

// Keeps every single round trip, so quantiles are taken over all turns together.
void add(sequentialResult& sum, const sequentialResult& r) {
  sum.roundTripNs.insert(sum.roundTripNs.end(), r.roundTripNs.begin(), r.roundTripNs.end());
  sum.sent += r.sent;
  sum.lost += r.lost;
}

}  // namespace

bool runFairness(const fairnessPlan& plan, const scratchDir& dir, fairnessFigures& out,
                 std::string& err) {
  std::unique_ptr<relay> dusk = startDuskvale(plan.relays, dir, "fairness", err);
  if (!dusk) return false;
  endpoint& stream = dusk->eps[0];
  endpoint& flood = dusk->eps[1];
  const auto until = clockType::now() + std::chrono::hours(1);
  warmUp(*dusk, until);
  {
    sequentialResult ignored;  // the flood's channel warmed up as well
    runSequential(flood, dusk->seqs[1], kWarmUpFrames / 10, until, ignored);
  }
  const int perTurn = plan.streamFrames / plan.turns;
  // Each pair of turns holds one of each condition, so both get plan.turns turns.
  for (int turn = 0; turn < 2 * plan.turns; ++turn) {
    // alone, beside, beside, alone, alone, beside, ...: each condition as often first
    const bool beside = (turn % 4 == 1) || (turn % 4 == 2);
    streamResult r;
    runStream(stream, dusk->seqs[0], perTurn, plan.period, beside ? &flood : nullptr,
              &dusk->seqs[1], plan.floodWindow, r);
    add(beside ? out.beside : out.alone, r.stream);
    if (beside) add(out.flood, r.flood);
  }
  out.oneChannel =
      runWindow({&stream}, {&dusk->seqs[0]}, plan.windowFrames, plan.window, kWindowLimit);
  return true;
}

bool runSoak(const relayPlan& relays, const scratchDir& dir, long frames, int chunk, int window,
             std::string& err) {
  std::unique_ptr<relay> dusk = startDuskvale(relays, dir, "soak", err);
  if (!dusk) return false;
  const pid_t pid = dusk->relayPid();
  std::printf("%12s %10s %8s %10s %10s\n", "frames", "frames/s", "lost", "VmRSS KiB",
              "VmHWM KiB");
  // A first row before any traffic, as the baseline for memory growth.
  std::printf("%12d %10s %8s %10ld %10ld\n", 0, "-", "-", statusKiB(pid, "VmRSS:"),
              statusKiB(pid, "VmHWM:"));
  long done = 0;
  uint64_t lost = 0;
  while (done < frames) {
    // The last turn is trimmed: 1000 frames in chunks of 300 run as 300, 300, 300, 100. The chunk
    // must be positive, or the loop would not end.
    const int n = static_cast<int>(std::min<long>(chunk, frames - done));
    windowResult w = runWindow({&dusk->eps[0]}, {&dusk->seqs[0]}, n, window, kWindowLimit);
    // Counts frames asked for, not received, so losses cannot prolong the loop.
    done += n;
    lost += w.lost();
    // The rate is this turn's alone, while `lost` is the running total.
    const double fps = w.elapsed.count() > 0 ? w.received * 1e9 / w.elapsed.count() : 0;
    std::printf("%12ld %10.0f %8llu %10ld %10ld\n", done, fps,
                static_cast<unsigned long long>(lost), statusKiB(pid, "VmRSS:"),
                statusKiB(pid, "VmHWM:"));
    std::fflush(stdout);
  }
  return true;
}

}  // namespace duskvale::bench
