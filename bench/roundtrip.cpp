// duskvale-roundtrip: Duskvale against a plain UDP-to-serial relay (socat), on the same machine
// in the same run, each in front of its own chip simulator in --echo mode on a pseudo-terminal.
// First with the simulator answering at once, then with it pacing its line at 921600 baud, both
// ways. Then how fairly Duskvale shares that paced line: the round trips of a 50 frames/s
// stream on one channel, alone and while another channel floods.
// Prints one table, a line per figure with the ratio Duskvale/socat and a verdict on each
// target; then the same for fairness.
//
//   duskvale-roundtrip [--quick] [--bin DIR]      all of it (make bench)
//   duskvale-roundtrip --fairness [--quick] [--bin DIR]
//                                                 the fairness part alone
//   duskvale-roundtrip --live [--quick] [--runs N] [--slots N] [--busy N] [--bin DIR]
//                                                 hosts coding live (live.h) alone, the
//                                                 daemon's priority on and off, then behind
//                                                 the adapter model (adapter.h), its request
//                                                 ignored and honoured (make bench-live);
//                                                 with --adapter-only that last part alone
//   duskvale-roundtrip --serialdv [--runs N] [--frames N] [--busy N] [--bin DIR]
//                                                 three libserialdv clients live beside busy
//                                                 processes (serialdv.h), then behind the
//                                                 adapter model (--adapter-only: that alone), as
//                                                 root; built when libserialdv-dev is installed
//                                                 (make bench-serialdv)
//   duskvale-roundtrip --line [--busy N] [--bin DIR] [--compare DIR]
//                                                 at the line's pace against socat and the
//                                                 bare line, idle wake-ups included (line.h),
//                                                 quiet, then beside N (2) busy processes;
//                                                 about four minutes; --compare: the daemon
//                                                 of another build too, as it starts
//   duskvale-roundtrip --soak N [--bin DIR]       N frames through Duskvale alone, with its memory
//                                                 after every 100,000 (make bench-soak)
// With --awake, in any mode, a spinner at SCHED_IDLE keeps each CPU from idling throughout, so
// that a wake-up costs what it costs on a board; every report says which it had.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/line.h"
#include "bench/live.h"
#include "bench/measure.h"
#include "bench/realtime.h"
#include "bench/report.h"
#ifdef DUSKVALE_HAVE_SERIALDV
#include "bench/serialdv.h"
#endif

namespace {

using namespace duskvale::bench;

struct options {
  std::string bin = DUSKVALE_BINARY_DIR;
  std::string compare;  // --line: another build's daemon, in a column of its own
  bool awake = false;   // every CPU kept awake by a spinner at SCHED_IDLE throughout
  bool quick = false;
  bool fairnessOnly = false;
  bool liveOnly = false;
  bool lineOnly = false;
  bool serialdv = false;
  bool adapterOnly = false;  // --live or --serialdv: only the runs behind the adapter model
  long soak = 0;
  int runs = 0;    // of the live or libserialdv part, when given
  int slots = 0;   // of each live run, when given
  int frames = 0;  // per libserialdv client and run, when given
  int busy = -1;   // busy processes beside the hosts or clients, when given
};

// A count given on the command line: a whole number from `least` to 100,000.
bool count(const char* text, int& out, int least = 1) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < least || v > 100000) return false;
  out = static_cast<int>(v);
  return true;
}

bool parse(int argc, char** argv, options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      o.quick = true;
    } else if (a == "--fairness") {
      o.fairnessOnly = true;
    } else if (a == "--live") {
      o.liveOnly = true;
    } else if (a == "--line") {
      o.lineOnly = true;
    } else if (a == "--serialdv") {
      o.serialdv = true;
    } else if (a == "--adapter-only") {
      o.adapterOnly = true;
    } else if (a == "--runs" && i + 1 < argc && count(argv[i + 1], o.runs)) {
      ++i;
    } else if (a == "--slots" && i + 1 < argc && count(argv[i + 1], o.slots)) {
      ++i;
    } else if (a == "--frames" && i + 1 < argc && count(argv[i + 1], o.frames)) {
      ++i;
    } else if (a == "--busy" && i + 1 < argc && count(argv[i + 1], o.busy, 0)) {
      ++i;
    } else if (a == "--bin" && i + 1 < argc) {
      o.bin = argv[++i];
    } else if (a == "--awake") {
      o.awake = true;
    } else if (a == "--compare" && i + 1 < argc) {
      o.compare = argv[++i];
    } else if (a == "--soak" && i + 1 < argc) {
      o.soak = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: duskvale-roundtrip [--quick] [--fairness | --live | --line | --serialdv | "
                           "--soak FRAMES] [--adapter-only] [--runs N] [--slots N] [--frames N] [--busy N] "
                           "[--bin DIR] [--compare DIR] [--awake]\n"
                           "  --awake: every CPU kept awake by a spinner at SCHED_IDLE throughout\n");
      return false;
    }
  }
  return true;
}

std::string machine() {
  std::string model = "unknown CPU";
  std::ifstream cpu("/proc/cpuinfo");
  for (std::string line; std::getline(cpu, line);) {
    if (line.compare(0, 10, "model name") == 0) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + model + ", Linux " +
         u.release + " " + u.machine;
}

scenarioPlan unpacedPlan(const relayPlan& relays, bool quick) {
  scenarioPlan p;
  p.title = "Unpaced: the simulator answers at once";
  p.relays = relays;
  // Cheap unpaced, so many: the p99 of a busy machine settles only over thousands of turns.
  p.latencyFrames = quick ? 1000 : 20000;
  p.latencyTurns = quick ? 50 : 200;
  p.windowFrames = quick ? 10000 : 150000;
  p.threeFrames = quick ? 3000 : 20000;
  p.budget = std::chrono::seconds(quick ? 30 : 90);
  return p;
}

scenarioPlan pacedPlan(relayPlan relays, bool quick) {
  scenarioPlan p;
  p.title = "Paced: the simulator receives and sends at the wire time of 921600 baud, 8N1";
  relays.simOptions = {"--baud", "921600"};
  p.relays = relays;
  // A paced round trip is two wire times (about 7.4 ms): 3000 per relay leave the budget room
  // for the windowed turns.
  p.latencyFrames = quick ? 500 : 3000;
  p.windowFrames = quick ? 500 : 1500;
  p.threeFrames = quick ? 200 : 1000;
  p.budget = std::chrono::seconds(quick ? 30 : 120);
  return p;
}

fairnessPlan fairPlan(relayPlan relays, bool quick) {
  fairnessPlan p;
  p.title = "Fairness, paced at 921600 baud (--echo: 327 bytes each way): a stream of 50 "
            "frames/s on channel 0x40";
  relays.simOptions = {"--baud", "921600"};
  p.relays = relays;
  p.streamFrames = quick ? 200 : 1500;  // 4 s or 30 s of stream in each condition
  p.turns = quick ? 2 : 6;
  p.windowFrames = quick ? 500 : 1500;
  return p;
}

// The stand-ins' real-time priority, or 0 with a note when it is not permitted here.
int standInPriority() {
  std::string why;
  if (realTimePermitted(kStandInPriority, why)) return kStandInPriority;
  std::printf("Note: the simulator, the hosts and the probe run at the bench's own priority: %s\n",
              why.c_str());
  return 0;
}

livePlan makeLivePlan(const relayPlan& relays, const options& o) {
  livePlan p;
  p.relays = relays;
  p.runs = o.runs > 0 ? o.runs : o.quick ? 1 : 3;
  p.slots = o.slots > 0 ? o.slots : o.quick ? 150 : 500;
  if (o.busy >= 0) p.busyProcesses = o.busy;
  return p;
}

#ifdef DUSKVALE_HAVE_SERIALDV
int serialdvMain(const options& o, const relayPlan& relays) {
  // First, while the bench is one thread: its network, and so every child's, is its own.
  if (std::string why = enterClientsNetwork(); !why.empty()) {
    std::fprintf(stderr, "duskvale-roundtrip: --serialdv needs a private network with port "
                         "redirects: %s\n", why.c_str());
    return 1;
  }
  serialdvPlan plan;
  plan.relays = relays;
  plan.runs = o.runs > 0 ? o.runs : plan.runs;
  plan.frames = o.frames > 0 ? o.frames : plan.frames;
  if (o.busy >= 0) plan.busyProcesses = o.busy;
  plan.standInPriority = standInPriority();
  std::printf("Three libserialdv clients through Duskvale; machine: %s\n%s\n", machine().c_str(),
              idleCpusNote(o.awake).c_str());
  std::fflush(stdout);
  scratchDir dir;
  std::string err;
  serialdvFigures figs[2];
  if (!o.adapterOnly) {
    if (!runSerialdv(plan, dir, figs, err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
    printSerialdv(plan, figs);
  }
  serialdvFigures usb[2];
  int reached[2] = {};
  if (!runSerialdvAdapter(plan, dir, usb, reached, err)) {
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  printSerialdvAdapter(plan, usb, reached);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse(argc, argv, opt)) return 2;
  endChildrenOnSignals();
  // The line's part starts its own for each of its comparisons, and says so in each.
  std::vector<child> spinners;
  if (opt.awake && !opt.lineOnly) spinners = keepCpusAwake();
  relayPlan relays;
  relays.daemonPath = opt.bin + "/duskvale";
  relays.chipsimPath = opt.bin + "/duskvale-chipsim";
  if (opt.serialdv) {
#ifdef DUSKVALE_HAVE_SERIALDV
    return serialdvMain(opt, relays);
#else
    std::fprintf(stderr, "duskvale-roundtrip: built without libserialdv (apt-get install "
                         "libserialdv-dev, then build again)\n");
    return 1;
#endif
  }
  if (!onPath("socat")) {
    std::fprintf(stderr, "duskvale-roundtrip: socat is not installed (apt-get install socat)\n");
    return 1;
  }
  scratchDir dir;
  std::string err;
  if (opt.soak > 0) {
    std::printf("Duskvale alone, %ld speech frames, window 32; machine: %s\n", opt.soak,
                machine().c_str());
    if (runSoak(relays, dir, opt.soak, 100000, 32, err)) return 0;
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  std::printf("Round trip of 326-byte speech frames: host -> relay -> chip simulator (--echo) "
              "-> relay -> host\nmachine: %s\n",
              machine().c_str());
  if (!opt.lineOnly) std::printf("%s\n", idleCpusNote(opt.awake).c_str());
  std::fflush(stdout);
  linePlan line;
  line.relays = relays;
  if (opt.busy >= 0) line.conditions[1].busyProcesses = opt.busy;
  for (linePlan::condition& c : line.conditions) c.awake = opt.awake;
  if (!opt.compare.empty()) line.compareDaemon = opt.compare + "/duskvale";
  std::vector<lineFigures> lineFigs;
  const auto runLines = [&line, &dir, &err, &lineFigs](bool printEach) {
    for (const linePlan::condition& beside : line.conditions) {
      lineFigs.emplace_back();
      if (!runLine(line, beside, dir, lineFigs.back(), err)) return false;
      if (printEach) printLine(line, lineFigs.back());
      std::fflush(stdout);
    }
    return true;
  };
  if (opt.lineOnly) {
    if (runLines(true)) return 0;
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  const fairnessPlan fair = fairPlan(relays, opt.quick);
  fairnessFigures fairFigs;
  if (opt.fairnessOnly) {
    if (!runFairness(fair, dir, fairFigs, err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
    printFairness(fair, fairFigs);
    fairnessTargets(fairFigs);
    return 0;
  }
  livePlan live = makeLivePlan(relays, opt);
  if (opt.liveOnly || (!opt.fairnessOnly && !opt.lineOnly)) live.standInPriority = standInPriority();
  liveResults liveFigs;
  if (opt.liveOnly) {
    if (!opt.adapterOnly) {
      if (!runLive(live, dir, liveFigs, err)) {
        std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
        return 1;
      }
      printLive(live, liveFigs);
    }
    adapterLiveResults usb;
    if (!runAdapterLive(live, dir, usb, err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
    printAdapterLive(live, usb);
    return 0;
  }
  const scenarioPlan plans[2] = {unpacedPlan(relays, opt.quick), pacedPlan(relays, opt.quick)};
  scenarioFigures figs[2];
  for (int i = 0; i < 2; ++i) {
    if (!runScenario(plans[i], dir, figs[i], err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
  }
  if (!runFairness(fair, dir, fairFigs, err)) {
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  if (!runLive(live, dir, liveFigs, err)) {
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  if (!runLines(false)) {
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  printReport(plans, figs);
  printFairness(fair, fairFigs);
  fairnessTargets(fairFigs);
  printLive(live, liveFigs);
  for (const lineFigures& f : lineFigs) printLine(line, f);
  return 0;
}
