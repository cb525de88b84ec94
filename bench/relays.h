// The three ways a host's speech frame reaches the chip simulator in the round-trip benchmark:
//   - through Duskvale (host framing, one UDP port per chip channel),
//   - through socat relaying one UDP port to the pseudo-terminal (the host must then send
//     device framing, channel field included: socat changes nothing),
//   - straight onto the pseudo-terminal, with no relay at all (the floor: what the simulator,
//     the pty and the benchmark itself cost).
// Each has its own simulator in --echo mode, started with the same options.
//
// Single-threaded. A relay owns its processes and endpoints and ends them when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/procs.h"
#include "bench/traffic.h"

namespace duskvale::bench {

struct relay {
  std::string name;
  child sim;                   // the chip simulator
  child proc;                  // the relaying process (the daemon, socat); none for the floor
  std::vector<endpoint> eps;   // one per channel the relay serves
  std::vector<uint32_t> seqs;  // the next frame number per endpoint

  pid_t relayPid() const { return proc.pid(); }
};

// Where the executables are and what the simulators are told.
struct relayPlan {
  std::string daemonPath;
  std::string chipsimPath;
  std::vector<std::string> simOptions;  // after --echo, e.g. {"--baud", "921600"}
  bool echo = true;                     // the simulator returns data packets unchanged
  std::string duskvaleSettings;         // more lines of the daemon's [DUSKVALE] section
  std::string daemonConfig;             // more sections of its configuration, e.g. a [LOG]
  childSchedule simSchedule;            // how the simulator is scheduled
  childSchedule daemonSchedule;         // how the daemon is started
  childSchedule socatSchedule;          // how socat is started
  std::vector<std::string> daemonEnvironment;  // "NAME=value" for the daemon's environment
  // The daemon serves UDP on these ports, when given (three); else on free ones.
  std::vector<uint16_t> daemonPorts;
};

// Each returns nothing and fills `err` when the relay does not come up within a few seconds.
std::unique_ptr<relay> startDuskvale(const relayPlan& plan, const scratchDir& dir,
                                     const std::string& tag, std::string& err);
std::unique_ptr<relay> startSocat(const relayPlan& plan, const scratchDir& dir,
                                  const std::string& tag, std::string& err);
std::unique_ptr<relay> startFloor(const relayPlan& plan, const scratchDir& dir,
                                  const std::string& tag, std::string& err);

}  // namespace duskvale::bench
