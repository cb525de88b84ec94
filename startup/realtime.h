// The packet path's footing on a busy board: the threads that carry packets (the serial reader
// and the three channel servers) run under a real-time policy, and the process's memory is
// locked, wherever the system permits it. Where it does not, the daemon runs as it would
// without (normal priority, pageable memory) and says so once, naming what would grant it.
//
// SCHED_RR rather than SCHED_FIFO: the four packet threads share one priority and each blocks
// again within a fraction of a millisecond, so for them the two policies are the same. Should
// one ever run away, RR still hands the CPU to the others of its priority every time slice
// (100 ms), where FIFO would keep it until the kernel's real-time throttling stepped in.
//
// Under that policy the four packet threads also share one CPU (keepOnPacketCpu): one frame at
// a time, a frame goes from a channel server's thread to the line and back through the reader.
// The kernel wakes a real-time thread on the CPU it last ran on, not beside the thread that
// woke it, so threads left free hand frames across CPUs, and each hand-off to another, idle,
// CPU wakes that CPU first: time on the frame's way and CPU spent on the wake-ups. What the
// class still pays on an idle machine (the wake-up of the shared CPU when a host or the port
// wakes it) a one-thread design would pay alike.
//
// Only those threads change. The console, debug-log and supervision threads stay at normal
// priority: a slow standard output or disk then never competes with voice. A packet thread
// carries SCHED_RESET_ON_FORK, so any thread or process it might start begins at normal
// priority rather than inheriting its own.
//
// Plain functions; each says which thread it acts on.
#pragma once

#include <string>
#include <string_view>

#include "settings/error.h"

namespace duskvale {

// The console texts, each followed by one space and the details (what failed, what grants it).
inline constexpr std::string_view kRealtimeRefused =
    "Real-time priority not permitted; the packet path runs at normal priority:";
inline constexpr std::string_view kMemoryNotLocked =
    "Memory not locked; a page fault may hold up a packet:";

// Puts the calling thread under SCHED_RR at `priority` (1 to kMaxRTPriority), with
// SCHED_RESET_ON_FORK. The error names the policy, the priority and the system's reason.
failure enterRealtime(int priority);

// Keeps the calling thread on the one CPU that every packet thread shares: the last CPU the
// process was allowed when the first of them asked. A frame then goes from the socket's thread
// to the line and back to the reader without waking a second CPU, which on an idle machine
// costs more than the hand-off itself. Only for a thread under the real-time policy: one at
// normal priority, pinned beside a busy process, could not move away from it. The error names
// the CPU and the system's reason; the thread is then left where it was.
failure keepOnPacketCpu();

// Whether a thread of this process may run under SCHED_RR at `priority`: tried on a thread of
// its own, which ends at once, so no thread of the caller's changes. Any thread. `-check` asks
// it, and the daemon asks it once before it starts the packet threads.
failure realtimePermitted(int priority);

// Locks every mapping the process has now, each page as it is first touched (MCL_CURRENT |
// MCL_ONFAULT): the code of the program and its libraries, the heap, and the stacks and heap
// arenas of the threads started so far. Later mappings are left unlocked on purpose
// (no MCL_FUTURE): under a memory-lock limit, a later mapping beyond it would fail, and with it
// a thread start or an allocation, which must never happen to a daemon that runs for months.
// Any thread; meant for the start-up thread once the packet threads run.
failure lockMemory();

// The details after kRealtimeRefused / kMemoryNotLocked: the error, then what would grant it
// to the service (its unit's limit) or to `user` (a line of a limits file, which takes effect at
// the user's next login: a shell's "ulimit" cannot raise a limit above the hard one, which is
// 0 for an ordinary user's real-time priority). Without `user`, the effective user's name.
std::string realtimeRefusedDetails(int priority, const error& why, const std::string& user = "");
std::string memoryNotLockedDetails(const error& why, const std::string& user = "");

// The name of the process's effective user ("root"), or its number when it has no name.
std::string effectiveUserName();

// The address space the process has mapped now, in KiB (VmSize); 0 when it cannot be read.
// A lock of every current mapping needs a memory-lock limit at least this large, even though
// only the pages touched are held in memory.
long mappedKiB();

}  // namespace duskvale
