// Hosts that code live audio through Duskvale, as radio programs or a transcoder do: each host
// every 20 ms, all at the same moment, encodes one frame and waits for its answer, then
// decodes one and waits for that. The chip is the simulator coding for real (not --echo) and
// pacing its line at 921600 baud both ways, so a speech packet is 327 bytes on the way in and
// 16 back, a channel frame 16 in and 327 back.
//
// Scenarios: three hosts live, with the debug log off and on; and a decode flood, one host
// sending 1000 decode requests a second without waiting beside two hosts live. Runs of each
// are interleaved, so that a change in the machine's load falls on all of them alike.
//
// Single-threaded but for the hosts: each host runs on a thread of its own during a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/procs.h"
#include "bench/relays.h"

namespace duskvale::bench {

struct livePlan {
  relayPlan relays;  // the paths; the simulator's and daemon's options are set here
  int runs = 3;      // of each scenario
  int slots = 500;   // 20 ms slots per run
  std::chrono::milliseconds slot{20};
  std::chrono::milliseconds lostAfter{250};  // a call without an answer by then is lost
  int floodPerSecond = 1000;                 // decode requests of the flooding host
};

// A stretch of time on the steady clock.
struct stretch {
  std::chrono::steady_clock::time_point from;
  std::chrono::steady_clock::time_point to;
};

// Every call of the live hosts of one scenario, over all its runs.
struct liveFigures {
  std::vector<int64_t> callNs;  // send to answer, for each call answered in time
  uint64_t calls = 0;
  uint64_t lost = 0;
  uint64_t missed = 0;    // calls not made: a lost call ran past their slot
  uint64_t over20ms = 0;  // answered calls that took more than 20 ms
  // Of those, the calls during which the bench's own process was held up 4 ms or more (a
  // thread of it that sleeps a millisecond at a time woke that late): the machine's doing.
  uint64_t over20msHeldUp = 0;
  uint64_t heldUp = 0;  // such hold-ups of the bench during the runs
  int64_t longestHoldUpNs = 0;
  int64_t worstRunP99Ns = 0;
  uint64_t floodSent = 0;      // the flooding host's requests (flood only)
  uint64_t floodAnswered = 0;  // and the speech that came back for them
};

struct liveResults {
  liveFigures live;       // three hosts, debug = 0
  liveFigures debugOn;    // three hosts, debug = 1
  liveFigures flood;      // two hosts live beside a decode flood, debug = 0
};

// Runs the three scenarios `plan.runs` times each, interleaved; false with `err` when the
// daemon did not come up.
bool runLive(const livePlan& plan, const scratchDir& dir, liveResults& out, std::string& err);

// Prints the figures, alone and side by side, and a verdict on each target.
void printLive(const livePlan& plan, const liveResults& r);

}  // namespace duskvale::bench
