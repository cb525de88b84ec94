// Three real clients coding live through the daemon: Debian's libserialdv, which radio software
// uses to reach a single-channel chip over UDP, one client per channel server, each encoding
// one frame and decoding one every 20 ms, all three in step, with the library's own wait of
// 20 ms for each answer. A client whose answer comes later is out of step for good, so a run
// passes only when every client gets every answer in time, whole and right, over the run.
//
// The simulator (coding, paced at 921600 baud) and the clients run at a real-time priority, the
// daemon as an ordinary process with its own setting deciding, beside busy processes at an
// ordinary priority: runs with the daemon's priority on and off alternate.
//
// The library binds its socket to the port number it sends to, on every address, so it cannot
// share a network with a daemon serving that number: the benchmark moves itself into a private
// network namespace (enterClientsNetwork, as root) where the clients talk to 2460-2462 and
// nftables redirects that to the daemon on 3460-3462.
//
// Single-threaded but for the probe of the bench's hold-ups; the clients run in a process of
// their own (the library can abort its process on an answer of an unexpected size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/holdup.h"
#include "bench/live.h"
#include "bench/procs.h"
#include "bench/realtime.h"
#include "bench/relays.h"

namespace duskvale::bench {

struct serialdvPlan {
  relayPlan relays;  // the paths
  int runs = 10;     // with the daemon's priority on, and as many with it off
  int frames = 500;  // per client and run, one every 20 ms
  int busyProcesses = 2;
  int standInPriority = kStandInPriority;  // of the simulator, the clients and the probe; 0: none
};

// Every run with one setting of the daemon's priority.
struct serialdvFigures {
  int runs = 0;
  int passed = 0;
  int failedExplained = 0;  // failed runs whose first failed call overlapped a hold-up
  int crashed = 0;          // failed runs in which the clients' process did not end by itself
  std::vector<int64_t> callNs;  // every encode and decode that returned, failed or not
  uint64_t heldUp = 0;  // hold-ups of the bench of 4 ms or more during the runs
  int64_t longestHoldUpNs = 0;
  std::vector<std::string> failures;  // "run N: client C frame F: what", one per failed run
  threadPolicies daemonThreads;       // the daemon's threads in the last run
  threadPolicies simThreads;     // and the simulator's
};

// Moves the whole benchmark into a private network namespace with its loopback up and the
// clients' ports redirected to the daemon's. Call from the main thread before anything starts.
// An empty string, or why it could not be done.
std::string enterClientsNetwork();

// Runs the runs, alternating the setting; false with `err` when the daemon did not come up.
// `out[0]` is the daemon's priority on, `out[1]` off.
bool runSerialdv(const serialdvPlan& plan, const scratchDir& dir, serialdvFigures (&out)[2],
                 std::string& err);

void printSerialdv(const serialdvPlan& plan, const serialdvFigures (&figs)[2]);

// The runs behind the adapter model (adapter.h), the daemon's priority on: `out[0]` with its
// request for low latency ignored, `out[1]` honoured; `reached` counts the runs of each in
// which the model took the request.
bool runSerialdvAdapter(const serialdvPlan& plan, const scratchDir& dir,
                        serialdvFigures (&out)[2], int (&reached)[2], std::string& err);
void printSerialdvAdapter(const serialdvPlan& plan, const serialdvFigures (&figs)[2],
                          const int (&reached)[2]);

}  // namespace duskvale::bench
