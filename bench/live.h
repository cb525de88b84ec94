// Hosts that code live audio through Duskvale, as radio programs or a transcoder do: each host
// every 20 ms, all at the same moment, encodes one frame and waits for its answer, then
// decodes one and waits for that. The chip is the simulator coding for real (not --echo) and
// pacing its line at 921600 baud both ways, so a speech packet is 327 bytes on the way in and
// 16 back, a channel frame 16 in and 327 back.
//
// The simulator and the hosts stand in for a chip and for programs on other machines: they run
// at a real-time priority when the system permits it, and so does a probe that notes the
// bench's own hold-ups (holdup.h). The daemon is started as an ordinary process and moves its
// threads where its own configuration says: with its real-time priority on (the setting left
// out, its default) and off (rtpriority = 0), every scenario with each.
//
// Scenarios: three hosts live, with the debug log off and on; a decode flood, one host sending
// 1000 decode requests a second without waiting beside two hosts live; and three hosts live
// beside two busy processes at an ordinary priority, as on a board that also builds or
// upgrades. Runs of each scenario and setting are interleaved, so that a change in the
// machine's load falls on all of them alike.
//
// Single-threaded but for the hosts and the probe: each runs on a thread of its own during a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/holdup.h"
#include "bench/procs.h"
#include "bench/realtime.h"
#include "bench/relays.h"

namespace duskvale::bench {

enum class liveScenario { live, debugOn, flood, besideLoad };
inline constexpr int kLiveScenarios = 4;

// The daemon's own real-time setting: `on` leaves rtpriority out of its configuration (the
// default), `off` sets rtpriority = 0.
enum class daemonPriority { on, off };

// `base` for a live run: the simulator coding and paced at 921600 baud, at `standInPriority`
// (SCHED_FIFO; 0: as the bench runs), the daemon an ordinary process whose own setting, as
// `priority` says, decides where its threads go. The daemon's [LOG] section is left to the
// caller.
relayPlan liveRelays(const relayPlan& base, int standInPriority, daemonPriority priority);

struct livePlan {
  relayPlan relays;  // the paths; the simulator's and daemon's options are set here
  int runs = 3;      // of each scenario, with the daemon's priority on and again off
  int slots = 500;   // 20 ms slots per run
  std::chrono::milliseconds slot{20};
  std::chrono::milliseconds lostAfter{250};  // a call without an answer by then is lost
  int floodPerSecond = 1000;                 // decode requests of the flooding host
  int busyProcesses = 2;                     // beside the hosts in the scenario of that name
  // SCHED_FIFO priority of the simulator, the hosts and the probe; 0: they run as the bench
  // itself does (where real-time scheduling is not permitted).
  int standInPriority = kStandInPriority;
};

// Every call of the live hosts of one scenario at one setting, over all its runs.
struct liveFigures {
  std::vector<int64_t> callNs;  // send to answer, for each call answered in time
  uint64_t calls = 0;
  uint64_t lost = 0;
  uint64_t missed = 0;    // calls not made: a lost call ran past their slot
  uint64_t over20ms = 0;  // answered calls that took more than 20 ms
  // Of those, the calls during which the bench's own process was held up 4 ms or more (its
  // probe woke that late): the machine's doing.
  uint64_t over20msHeldUp = 0;
  uint64_t heldUp = 0;  // such hold-ups of the bench during the runs
  int64_t longestHoldUpNs = 0;
  int64_t worstRunP99Ns = 0;
  uint64_t floodSent = 0;       // the flooding host's requests (flood only)
  uint64_t floodAnswered = 0;   // and the speech that came back for them
  threadPolicies daemonThreads;  // the daemon's threads after the last run's warm-up
  threadPolicies simThreads;     // and the simulator's
  int runs = 0;

  uint64_t over20msUnexplained() const { return over20ms - over20msHeldUp; }
};

struct liveResults {
  liveFigures at[kLiveScenarios][2];

  liveFigures& of(liveScenario s, daemonPriority p) {
    return at[static_cast<int>(s)][static_cast<int>(p)];
  }
  const liveFigures& of(liveScenario s, daemonPriority p) const {
    return at[static_cast<int>(s)][static_cast<int>(p)];
  }
};

// Runs every scenario `plan.runs` times with each setting, interleaved; false with `err` when
// the daemon did not come up.
bool runLive(const livePlan& plan, const scratchDir& dir, liveResults& out, std::string& err);

// Prints a table per scenario, the daemon's priority on and off side by side, and a verdict on
// each target (live_report.cpp).
void printLive(const livePlan& plan, const liveResults& r);

// Behind the adapter model (adapter.h): three hosts live, and two beside the decode flood
// (`at[0]` and `at[1]`), each with the daemon's request ignored and honoured (`[0]`, `[1]`),
// the daemon's priority on; `reached` counts the runs in which the model took the request.
struct adapterLiveResults {
  liveFigures at[2][2];
  int reached[2][2] = {};
};

// `plan.runs` runs of each, interleaved; false with `err` when the daemon did not come up.
bool runAdapterLive(const livePlan& plan, const scratchDir& dir, adapterLiveResults& out,
                    std::string& err);

// The two scenarios with the request ignored and honoured side by side, and a verdict on each
// target of the honoured request (live_report.cpp).
void printAdapterLive(const livePlan& plan, const adapterLiveResults& r);

}  // namespace duskvale::bench
