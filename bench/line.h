// What the daemon costs at the line's own pace, against socat relaying one UDP port to the same
// kind of terminal and against the bare line (the benchmark writing to the terminal itself):
// each with its own chip simulator pacing 921600 baud both ways, measured in one run with all of
// them taking turns, so that a change in the machine's load falls on all of them alike.
//
// The relays side by side: the daemon as it starts by default (its packet threads at a
// real-time priority where permitted), the daemon with `rtpriority = 0` (every thread at an
// ordinary priority), socat as it starts (ordinary priority), socat at the daemon's real-time
// priority (which tells what the scheduling class costs from what the daemon's own design
// costs), and the bare line. The whole comparison runs quiet, then beside busy processes;
// either may have every CPU kept awake, as a board's CPUs wake in microseconds where an idle
// virtual CPU here may take milliseconds.
//
//   idle        context switches of every thread of a relay over a stretch with no traffic
//               (/proc/PID/task/*/status), as wake-ups a second
//   latency     one frame at a time: the round trip's p50, p95 and p99 over the bare line's
//   line rate   a window of frames in flight: CPU per frame of the relay process
//               (/proc/PID/stat utime + stime over the run), its context switches per frame
//               (the hand-offs between threads and the waits), frames a second against the
//               line's rate, frames lost
//   memory      peak resident set (VmHWM)
//
// Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace duskvale::bench {

struct linePlan {
  relayPlan relays;                       // the paths; the simulators are paced here
  std::chrono::seconds idle{10};          // the stretch without traffic
  int latencyFrames = 1200;               // per relay, sequential
  int latencyTurns = 12;
  int windowFrames = 3000;                // per relay, with `window` in flight
  int windowTurns = 4;
  int window = 32;
  struct condition {
    int busyProcesses = 0;  // beside these many busy processes at an ordinary priority
    bool awake = false;     // every CPU kept from idling by a spinner at SCHED_IDLE
  };
  std::vector<condition> conditions = {{0, false}, {2, false}};  // one comparison for each
  std::string compareDaemon;  // another build's daemon, beside this one's, when given
};

struct lineRelay {
  std::string name;
  bool isDaemon = false;             // the daemon as it starts: the targets are its
  bool isSocat = false;              // socat as it starts: what the targets compare with
  bool isFloor = false;              // the bare line
  double idleWakeupsPerSecond = -1;  // none for the bare line
  sequentialResult seq;
  windowResult win;
  int64_t winCpuTicks = 0;  // utime + stime over the windowed runs, in clock ticks
  int64_t winSwitches = 0;  // context switches of all its threads over the windowed runs
  long peakRssKiB = -1;
};

struct lineFigures {
  linePlan::condition beside;
  std::vector<lineRelay> relays;  // in the order of the table's columns
};

// Runs one comparison; false with `err` when a relay did not come up.
bool runLine(const linePlan& plan, linePlan::condition beside, const scratchDir& dir,
             lineFigures& out, std::string& err);

// The table, with each relay's figures over the bare line, and a verdict on each target.
void printLine(const linePlan& plan, const lineFigures& f);

}  // namespace duskvale::bench
