// Child processes of the round-trip benchmark (the chip simulator, the daemon, socat) and what
// /proc tells about them.
//
// Single-threaded: the benchmark's one thread starts, measures and ends its children. A child
// is ended by its own PID only, never by name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duskvale::bench {

// A started child. Its standard output and standard error go to `logPath`, standard input is
// /dev/null. The destructor ends it (SIGTERM, then SIGKILL after 2 s) and reaps it.
class child {
 public:
  child() = default;
  child(const std::vector<std::string>& argv, const std::string& logPath);
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;
  child(child&& other) noexcept;
  child& operator=(child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();  // false once it has exited (and reaps it then)
  void stop();

 private:
  pid_t pid_ = -1;
};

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
