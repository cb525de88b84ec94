// The start-up thread's work once the bridge runs: it waits for signals or its next deadline (the
// next watchdog ping, the next look every few seconds), and each time round it tells the
// service manager how the daemon is (startup/notify.h) and feeds the manager's watchdog while
// no thread that carries voice is stuck in its work.
//
//   SIGTERM, SIGINT   STOPPING=1 to the manager; supervise returns 0 and the process ends
//   SIGHUP            hooks.onHup (the daemon's: a reload of the configuration, which also
//                     opens the debug log again, after log rotation), between RELOADING=1 and
//                     READY=1 once ready; without the hook, the debug log is opened again
//   SIGUSR1           hooks.onUsr1
//   once every server has tried to listen:  READY=1 with STATUS=<hooks.statusText()>, or,
//                     when none of them listens, one console line and supervise returns 1
//   every turn        STATUS= again when the text has changed
//   every turn        once ready: WATCHDOG=1 when the manager's half period is up and no loop
//                     has been in one piece of work for too long (see heartbeatWatch); turns
//                     come at each ping's time and every few seconds, never more often
//   every few seconds hooks.everyFewSeconds
//
// Everything here runs on the start-up thread; the hooks are called there too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "health/render.h"
#include "startup/bridge.h"
#include "startup/notify.h"

namespace duskvale {

// What the rest of the daemon adds to the supervision loop. An empty hook is skipped.
struct supervisionHooks {
  // The STATUS= text for the service manager (shown by systemctl status). Asked every turn;
  // sent when it differs from the last one sent.
  std::function<std::string()> statusText;
  // On SIGUSR1.
  std::function<void()> onUsr1;
  // On SIGHUP.
  std::function<void()> onHup;
  // Every kFewSeconds; the default writes the metrics file only when its text has changed.
  std::function<void()> everyFewSeconds;
};

inline constexpr std::chrono::seconds kFewSeconds{5};
// A loop that has been in one piece of work for this long (or for the watchdog's half period,
// when that is longer) is stalled. A loop that waits for work is never stalled.
inline constexpr std::chrono::seconds kStalledAfter{5};

// One loop that the watchdog follows.
struct heartbeat {
  std::string name;  // as the console line names it: "serial reader"
  // The loop's work count (health/liveness.h): odd while it is at a piece of work, moved when
  // it starts one and when it goes back to waiting.
  std::function<uint64_t()> count;
  // True once the loop has ended for a reason that was already reported and that a restart
  // would not mend (a server whose port is taken). Empty for never.
  std::function<bool()> excused;
};

// Tells the loops that are stuck in their work from the ones that are alive, from readings taken
// now and then. Not thread-safe: the supervision loop's own.
class heartbeatWatch {
 public:
  using clock = std::chrono::steady_clock;

  heartbeatWatch(std::vector<heartbeat> beats, clock::duration stalledAfter,
                 clock::time_point now);

  // Reads every count at `now` and returns the names of the loops, in the order given, that
  // are at work (an odd count) with a count that has not changed for longer than stalledAfter,
  // and that are not excused.
  std::vector<std::string> stalled(clock::time_point now);

 private:
  struct follow {
    heartbeat beat;
    uint64_t last = 0;
    clock::time_point movedAt;
  };
  std::vector<follow> follows_;
  const clock::duration stalledAfter_;
};

// The loops of a running bridge: the serial reader and udpServer 1 to 3, a server that could not
// listen being excused.
std::vector<heartbeat> bridgeHeartbeats(const bridge& b);

// Whether every channel server has tried to listen, whatever came of it.
bool portsServed(const bridge& b);

// Once every server has tried to listen: "Failed serving UDP ports: cannot listen on 2460,
// 2461, 2462" when none of them listens, else empty.
std::string noPortServedLine(const bridge& b);

// The status text as the bridge knows it: "Serial port open; serving UDP ports 2460, 2461,
// 2462", with "Serial port lost" while the device is away and "; cannot listen on <port>, ..."
// for servers whose listen failed.
std::string bridgeStatus(const bridge& b);

// Whether the chip answers and which channels' ports are served, for the metrics file.
serviceGauges bridgeGauges(const bridge& b);

// The daemon's name on a board that runs one per chip: its configuration file's base name
// without the extension ("A" for /etc/duskvale/A.ini, "config" for config.ini). The file is
// what tells two daemons apart, by hand as under the service manager, whose template unit names
// it after the instance; no two daemons can share one, as their ports would collide.
std::string daemonName(const std::string& configPath);

// The hooks of the daemon as it is: bridgeStatus for the status, the counters on SIGUSR1, and
// the metrics file with bridgeGauges and `labels` every few seconds.
supervisionHooks defaultHooks(const bridge& b, const metricsLabels& labels = {});

// Waits for signals (prepareProcess has blocked them) and supervises the bridge as described
// above, until SIGTERM or SIGINT; then returns the exit status, 0. Returns 1 at once, without
// READY=1, when no channel server could listen.
int supervise(const bridge& b, const supervisionHooks& hooks, const serviceNotifier& notifier);

}  // namespace duskvale
