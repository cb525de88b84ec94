// Child processes of the round-trip benchmark (the chip simulator, the daemon, socat, busy
// processes beside them) and what /proc tells about them.
//
// Single-threaded: the benchmark's main thread starts, measures and ends its children, and
// starts them only while no other thread of its own runs (a forked child that runs code of
// this program, not another, must not find a lock held by a thread it did not inherit). A
// child is ended by its own PID only, never by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace duskvale::bench {

// How a child is scheduled. `inherited`: as the benchmark's main thread is. `normal`: as an
// ordinary process runs by default (SCHED_OTHER, nice 0), however the benchmark itself was
// started, so that the daemon's own settings alone decide whether it moves to a real-time
// priority. `realTime`: SCHED_FIFO at `priority`, which its threads inherit.
struct childSchedule {
  enum class kind { inherited, normal, realTime };
  kind how = kind::inherited;
  int priority = 0;

  static childSchedule normal() { return {kind::normal, 0}; }
  static childSchedule realTime(int priority) { return {kind::realTime, priority}; }
};

// A started child. Its standard output and standard error go to `logPath`, standard input is
// /dev/null. The destructor ends it (SIGTERM, then SIGKILL after 2 s) and reaps it. While it
// runs its PID is kept where endChildrenOnSignals() finds it.
class child {
 public:
  child() = default;
  // `environment`: "NAME=value" entries added to (or replacing in) the benchmark's own.
  child(const std::vector<std::string>& argv, const std::string& logPath,
        childSchedule schedule = {}, const std::vector<std::string>& environment = {});
  // Runs `body` in a forked copy of this process, which exits with what it returns. Only while
  // the benchmark runs no other thread (see above).
  static child forked(const std::function<int()>& body, const std::string& logPath,
                      childSchedule schedule = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  child(child&& other) noexcept;
  child& operator=(child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();  // false once it has exited (and reaps it then)
  void stop();
  // Waits up to `timeoutMs` for it to exit by itself; its wait status, or nothing (it then
  // still runs, and stop() or the destructor ends it).
  std::optional<int> waitExit(int timeoutMs);

 private:
  pid_t pid_ = -1;
};

// On SIGINT, SIGTERM and SIGHUP, sends SIGTERM to every child that runs (by the PIDs the
// children keep) and exits; the children also get SIGTERM from the kernel when the benchmark
// dies of anything else (PR_SET_PDEATHSIG).
void endChildrenOnSignals();

// A process that keeps one CPU busy, as a build or an upgrade beside the daemon would: it
// writes and reads a buffer of a few MiB, over and over, at an ordinary priority (SCHED_OTHER,
// nice 0), until it is ended.
child busyProcess(const std::string& logPath);

// A process that spins at SCHED_IDLE, which runs only when nothing else would: it takes no time
// from anything, and keeps a CPU from going idle, so that a wake-up there costs what it costs
// on a board's CPU (microseconds) rather than what an idle virtual CPU costs here.
child idleSpinner(const std::string& logPath);

// One such spinner for each CPU online, their output discarded.
std::vector<child> keepCpusAwake();

// What a report says of the idle CPUs: kept awake by spinners, or left to sleep.
std::string idleCpusNote(bool awake);

// Waits up to `timeoutMs` for a line of `path` that starts with `prefix`; returns that line.
std::optional<std::string> waitForLine(const std::string& path, const std::string& prefix,
                                       int timeoutMs);

// Waits up to `timeoutMs` for some socket to hold UDP `port`.
bool waitUdpPortTaken(uint16_t port, int timeoutMs);
// `n` distinct UDP ports that are free on both families right now.
std::vector<uint16_t> freeUdpPorts(int n);

// CPU time of every thread of `pid` so far, in ns (/proc/PID/task/*/schedstat), or -1.
int64_t cpuTimeNs(pid_t pid);
// CPU time of `pid` so far as the kernel accounts it to the process, user and system (utime +
// stime of /proc/PID/stat), in clock ticks (sysconf(_SC_CLK_TCK) a second), or -1.
int64_t cpuTicks(pid_t pid);
// Context switches, voluntary and not, of every thread of `pid` so far
// (/proc/PID/task/*/status): each is a time a thread stopped running, which for a thread that
// waits is once per wake-up. -1 when `pid` is gone.
int64_t contextSwitches(pid_t pid);
// A "VmHWM:"/"VmRSS:" figure of /proc/PID/status in KiB, or -1.
long statusKiB(pid_t pid, const char* field);

// A private directory under /tmp, removed with its files by the destructor.
class scratchDir {
 public:
  scratchDir();
  ~scratchDir();
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whether `name` is an executable found on PATH.
bool onPath(const std::string& name);

}  // namespace duskvale::bench
