#include "startup/supervise.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "health/report.h"
#include "startup/signals.h"

namespace duskvale {

namespace {

using clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kStartingTick{10};  // until every server has tried to listen

// The next signal of `set`, or 0 when none came within `timeout`.
int waitForSignal(const sigset_t& set, clock::duration timeout) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  siginfo_t info{};
  const int sig = sigtimedwait(&set, &info, &ts);
  return sig < 0 ? 0 : sig;  // EAGAIN: the time is up; EINTR: another signal, look again
}

std::vector<const udpServer*> servers(const bridge& b) {
  return {b.u1.get(), b.u2.get(), b.u3.get()};
}

// Says on the console which loops stopped or started moving since the last turn.
void reportChanges(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  for (const std::string& name : now) {
    if (std::find(before.begin(), before.end(), name) == before.end()) {
      consoleLine("Thread stalled:", name);
    }
  }
  for (const std::string& name : before) {
    if (std::find(now.begin(), now.end(), name) == now.end()) consoleLine("Thread resumed:", name);
  }
}

}  // namespace

heartbeatWatch::heartbeatWatch(std::vector<heartbeat> beats, clock::duration stalledAfter,
                               clock::time_point now)
    : stalledAfter_(stalledAfter) {
  for (heartbeat& b : beats) {
    const uint64_t first = b.count();
    follows_.push_back(follow{std::move(b), first, now});
  }
}

std::vector<std::string> heartbeatWatch::stalled(clock::time_point now) {
  std::vector<std::string> out;
  for (follow& f : follows_) {
    const uint64_t count = f.beat.count();
    if (count != f.last) {
      f.last = count;
      f.movedAt = now;
    } else if (now - f.movedAt > stalledAfter_ && !(f.beat.excused && f.beat.excused())) {
      out.push_back(f.beat.name);
    }
  }
  return out;
}

std::vector<heartbeat> bridgeHeartbeats(const bridge& b) {
  std::vector<heartbeat> beats;
  const serialEngine* serial = b.serial.get();
  beats.push_back({"serial reader", [serial] { return serial->heartbeat(); }, nullptr});
  for (const udpServer* u : servers(b)) {
    beats.push_back({u->name, [u] { return u->heartbeat(); },
                     [u] { return u->listenOutcome() == udpServer::listenState::failed; }});
  }
  return beats;
}

bool portsServed(const bridge& b) {
  const auto s = servers(b);
  return std::all_of(s.begin(), s.end(), [](const udpServer* u) {
    return u->listenOutcome() != udpServer::listenState::notYet;
  });
}

std::string bridgeStatus(const bridge& b) {
  std::string serving, failed;
  for (const udpServer* u : servers(b)) {
    std::string& list =
        u->listenOutcome() == udpServer::listenState::failed ? failed : serving;
    list += (list.empty() ? "" : ", ") + std::to_string(u->port);
  }
  std::string text = "Chip ";
  text += chipWatch::stateText(b.serial->chipState());
  if (!serving.empty()) text += "; serving UDP ports " + serving;
  if (!failed.empty()) text += "; cannot listen on " + failed;
  return statusLine(text);
}

supervisionHooks defaultHooks(const bridge& b) {
  supervisionHooks hooks;
  hooks.statusText = [&b] { return bridgeStatus(b); };
  hooks.onUsr1 = [] { printCounters(); };
  // systemd names the service's runtime directory (RuntimeDirectory= in the unit); without
  // one, as in a shell, no metrics file is written.
  hooks.everyFewSeconds = [dir = runtimeDirectory(std::getenv("RUNTIME_DIRECTORY"))] {
    if (failure f = writeMetrics(dir)) consoleLine("Cannot write the metrics file:", f->text);
  };
  return hooks;
}

int supervise(const bridge& b, const supervisionHooks& hooks, const serviceNotifier& notifier) {
  const sigset_t signals = supervisedSignals();
  // The manager wants a ping within each period. Pings are due every half period and go out
  // on the first turn after that, and turns come at least every quarter period, so a ping
  // never comes later than three quarters of the period after the one before.
  const std::optional<clock::duration> period = notifier.watchdogPeriod();
  const bool pinging = period.has_value();
  // Zero without a watchdog: then it is never used.
  const clock::duration pingEvery = pinging ? *period / 2 : clock::duration::zero();
  const clock::duration tick =
      pinging ? std::clamp<clock::duration>(*period / 4, kStartingTick, kSupervisionTick)
              : clock::duration(kSupervisionTick);
  const clock::duration stalledAfter = std::max<clock::duration>(kStalledAfter, pingEvery);
  heartbeatWatch watch(bridgeHeartbeats(b), stalledAfter, clock::now());

  bool ready = false;
  std::string status;
  std::vector<std::string> stalledBefore;
  clock::time_point nextPing = clock::now();
  clock::time_point nextFew = clock::now() + kFewSeconds;
  for (;;) {
    const int sig = waitForSignal(signals, ready ? tick : clock::duration(kStartingTick));
    if (sig == SIGTERM || sig == SIGINT) {
      notifier.send("STOPPING=1");
      return 0;
    }
    if (sig == SIGHUP) syslog.reopen();  // a log that cannot be opened again keeps the old file
    if (sig == SIGUSR1 && hooks.onUsr1) hooks.onUsr1();

    const clock::time_point now = clock::now();
    if (!ready && portsServed(b)) {
      ready = true;
      status = hooks.statusText ? hooks.statusText() : "";
      notifier.send(status.empty() ? "READY=1" : "READY=1\nSTATUS=" + status);
    } else if (ready && hooks.statusText) {
      if (std::string text = hooks.statusText(); text != status) {
        status = std::move(text);
        notifier.send("STATUS=" + status);
      }
    }

    std::vector<std::string> stalledNow = watch.stalled(now);
    reportChanges(stalledBefore, stalledNow);
    stalledBefore = std::move(stalledNow);
    // No ping before READY=1: the manager counts the watchdog from then on, and until the ports
    // are served a ping would say nothing of the loops, some of which have not started.
    if (pinging && ready && stalledBefore.empty() && now >= nextPing) {
      notifier.send("WATCHDOG=1");
      nextPing = now + pingEvery;
    }

    if (now >= nextFew) {
      if (hooks.everyFewSeconds) hooks.everyFewSeconds();
      nextFew = now + kFewSeconds;
    }
  }
}

}  // namespace duskvale
