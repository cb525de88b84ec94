// One scenario of the round-trip benchmark: Duskvale, socat and the bare pty, each with its own
// simulator started with the same options, measured in alternating rounds so that a change in
// the machine's load falls on all of them alike.
//
// Single-threaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/relays.h"
#include "bench/traffic.h"

namespace duskvale::bench {

struct scenarioPlan {
  std::string title;
  relayPlan relays;
  int latencyFrames = 5000;  // sequential frames per relay
  int windowFrames = 60000;  // frames per relay with a window in flight
  int threeFrames = 20000;   // frames per channel, Duskvale's three channels at once
  int window = 32;           // frames in flight per endpoint
  int latencyTurns = 50;     // sequential frames are sent in this many turns per relay
  int windowTurns = 5;       // windowed frames likewise
  std::chrono::seconds budget{120};  // no new frame is sent after this
};

struct relayFigures {
  sequentialResult seq;
  int64_t seqCpuNs = 0;  // CPU time of the relaying process over the sequential frames
  windowResult win;
  int64_t winCpuNs = 0;  // the same over the windowed frames
  long peakRssKiB = -1;  // VmHWM at the end of the scenario
};

struct scenarioFigures {
  relayFigures duskvale, socat, floor;
  windowResult three;                // Duskvale, three channels at once
  std::vector<long> daemonRssKiB;    // VmRSS of the daemon after each turn
  uint64_t daemonFrames = 0;         // frames the daemon carried in this scenario
};

// Runs the scenario; false with `err` when a relay did not come up.
bool runScenario(const scenarioPlan& plan, const scratchDir& dir, scenarioFigures& out,
                 std::string& err);

// How fairly Duskvale shares the paced line: a steady stream on channel 0x40, alone and beside a
// flood on channel 0x41, measured in alternating turns; and channel 0x40 alone with a window in
// flight, for the line's full rate through one channel.
struct fairnessPlan {
  std::string title;
  relayPlan relays;               // the simulator's options must pace its line
  int streamFrames = 1500;        // stream frames alone, and as many beside the flood
  int turns = 6;                  // each condition gets this many turns, alternating
  std::chrono::nanoseconds period = std::chrono::milliseconds(20);  // 50 frames/s
  int floodWindow = 32;           // the flood's frames in flight
  int windowFrames = 1500;        // channel 0x40 alone, windowed
  int window = 32;
};

struct fairnessFigures {
  sequentialResult alone;   // the stream's round trips with the line to itself
  sequentialResult beside;  // the same beside the flood
  windowResult flood;       // the flood while the stream ran
  windowResult oneChannel;  // channel 0x40 alone, windowed
};

// Runs the fairness measurement; false with `err` when the daemon did not come up.
bool runFairness(const fairnessPlan& plan, const scratchDir& dir, fairnessFigures& out,
                 std::string& err);

// Only Duskvale, `frames` frames in windowed turns of `chunk`, with a line per turn: frames so
// far, frames per second, frames lost, VmRSS and VmHWM. False when the daemon did not come up.
bool runSoak(const relayPlan& relays, const scratchDir& dir, long frames, int chunk, int window,
             std::string& err);

// The q-quantile (0..1) of `ns`, nearest rank; 0 for none.
int64_t quantile(std::vector<int64_t> ns, double q);

}  // namespace duskvale::bench
