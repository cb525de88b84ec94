// Real-time scheduling for the benchmark's stand-ins: the chip simulator stands in for a chip
// and the hosts for programs on other machines, so neither should be slowed by what runs beside
// the daemon on this one. They run at a real-time priority; the daemon runs as it would by
// default, and its own settings decide where its threads go. These calls say what is permitted
// and what the daemon's threads ended up at.
//
// Each call may be made from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace duskvale::bench {

// The stand-ins' priority (SCHED_FIFO): above any priority the daemon is likely to take for its
// packet path, so that the stand-ins are never the ones kept waiting, and below the kernel's
// interrupt threads (50).
inline constexpr int kStandInPriority = 40;

// Whether a thread of this process may take SCHED_FIFO at `priority` (root, CAP_SYS_NICE, or
// an RLIMIT_RTPRIO that allows it). Tried on a short-lived thread of its own; when refused,
// `why` says what would grant it.
bool realTimePermitted(int priority, std::string& why);

// Moves the calling thread to SCHED_FIFO at `priority`, with SCHED_RESET_ON_FORK so that no
// process it starts inherits it. Nothing for a priority of 0; false when refused.
bool enterRealTime(int priority);

// The scheduling of the threads of process `pid` right now.
struct threadPolicies {
  int all = 0;
  int realTime = 0;      // at SCHED_FIFO or SCHED_RR
  int highest = 0;       // the highest real-time priority among them
};
threadPolicies policiesOf(pid_t pid);

// "3 of 9, up to 20" (three threads real-time, the highest at 20) or "none of 9".
std::string describe(const threadPolicies& p);

}  // namespace duskvale::bench
