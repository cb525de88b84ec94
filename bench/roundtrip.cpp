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
//   duskvale-roundtrip --live [--quick] [--bin DIR]
//                                                 hosts coding live (live.h) alone
//   duskvale-roundtrip --line [--bin DIR]         at the line's pace against socat and the
//                                                 bare line, idle wake-ups included (line.h)
//                                                 alone, about a minute
//   duskvale-roundtrip --soak N [--bin DIR]       N frames through Duskvale alone, with its memory
//                                                 after every 100,000 (make bench-soak)
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/line.h"
#include "bench/live.h"
#include "bench/measure.h"
#include "bench/report.h"

namespace {

using namespace duskvale::bench;

struct options {
  std::string bin = DUSKVALE_BINARY_DIR;
  bool quick = false;
  bool fairnessOnly = false;
  bool liveOnly = false;
  bool lineOnly = false;
  long soak = 0;
};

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
    } else if (a == "--bin" && i + 1 < argc) {
      o.bin = argv[++i];
    } else if (a == "--soak" && i + 1 < argc) {
      o.soak = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: duskvale-roundtrip [--quick] [--fairness | --live | --line | --soak FRAMES] "
                           "[--bin DIR]\n");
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

livePlan makeLivePlan(const relayPlan& relays, bool quick) {
  livePlan p;
  p.relays = relays;
  p.runs = quick ? 1 : 3;
  p.slots = quick ? 150 : 500;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  if (!parse(argc, argv, opt)) return 2;
  if (!onPath("socat")) {
    std::fprintf(stderr, "duskvale-roundtrip: socat is not installed (apt-get install socat)\n");
    return 1;
  }
  relayPlan relays;
  relays.daemonPath = opt.bin + "/duskvale";
  relays.chipsimPath = opt.bin + "/duskvale-chipsim";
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
  std::fflush(stdout);
  linePlan line;
  line.relays = relays;
  lineFigures lineFigs;
  if (opt.lineOnly) {
    if (!runLine(line, dir, lineFigs, err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
    printLine(line, lineFigs);
    return 0;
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
  const livePlan live = makeLivePlan(relays, opt.quick);
  liveResults liveFigs;
  if (opt.liveOnly) {
    if (!runLive(live, dir, liveFigs, err)) {
      std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
      return 1;
    }
    printLive(live, liveFigs);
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
  if (!runLine(line, dir, lineFigs, err)) {
    std::fprintf(stderr, "duskvale-roundtrip: %s\n", err.c_str());
    return 1;
  }
  printReport(plans, figs);
  printFairness(fair, fairFigs);
  fairnessTargets(fairFigs);
  printLive(live, liveFigs);
  printLine(line, lineFigs);
  return 0;
}
