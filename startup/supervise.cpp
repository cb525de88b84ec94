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
  return {&b.hosts.server(1), &b.hosts.server(2), &b.hosts.server(3)};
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
    } else if (workCount::busy(count) && now - f.movedAt > stalledAfter_ &&
               !(f.beat.excused && f.beat.excused())) {
      out.push_back(f.beat.name);
    }
  }
  return out;
}

std::vector<heartbeat> bridgeHeartbeats(const bridge& b) {
  std::vector<heartbeat> beats;
  const serialEngine* serial = &b.serial;
  beats.push_back({"serial reader", [serial] { return serial->liveness(); }, nullptr});
  for (const udpServer* u : servers(b)) {
    beats.push_back({u->name, [u] { return u->liveness(); },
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

std::string noPortServedLine(const bridge& b) {
  std::string ports;
  for (const udpServer* u : servers(b)) {
    if (u->listenOutcome() != udpServer::listenState::failed) return {};
    ports += (ports.empty() ? "" : ", ") + std::to_string(u->port);
  }
  return "Failed serving UDP ports: cannot listen on " + ports;
}

std::string bridgeStatus(const bridge& b) {
  std::string serving, failed;
  for (const udpServer* u : servers(b)) {
    std::string& list =
        u->listenOutcome() == udpServer::listenState::failed ? failed : serving;
    list += (list.empty() ? "" : ", ") + std::to_string(u->port);
  }
  std::string text = "Chip ";
  text += chipWatch::stateText(b.control.chipState());
  if (!serving.empty()) text += "; serving UDP ports " + serving;
  if (!failed.empty()) text += "; cannot listen on " + failed;
  return statusLine(text);
}

serviceGauges bridgeGauges(const bridge& b) {
  serviceGauges g;
  g.chipAnswering = b.control.chipState() == chipWatch::state::answering;
  const auto s = servers(b);
  for (size_t i = 0; i < s.size(); ++i) {
    g.portServed[i] = s[i]->listenOutcome() == udpServer::listenState::listening;
  }
  return g;
}

std::string daemonName(const std::string& configPath) {
  std::string_view name(configPath);
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  // A leading dot is part of the name (".ini" stays ".ini"), as is a name without extension.
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return std::string(name);
}

supervisionHooks defaultHooks(const bridge& b, const metricsLabels& labels) {
  supervisionHooks hooks;
  hooks.statusText = [&b] { return bridgeStatus(b); };
  hooks.onUsr1 = [labels] { printCounters(labels); };
  // systemd names the service's runtime directory (RuntimeDirectory= in the unit); without
  // one, as in a shell, no metrics file is written. A file whose text would not change is
  // left as it is, so an idle daemon does not write to its disk every few seconds.
  const std::string dir = runtimeDirectory(std::getenv("RUNTIME_DIRECTORY"));
  if (!dir.empty()) {
    hooks.everyFewSeconds = [&b, dir, labels, written = std::string()]() mutable {
      std::string text = metricsText(bridgeGauges(b), labels);
      if (text == written) return;
      if (failure f = writeMetricsText(dir, text)) {
        consoleLine("Cannot write the metrics file:", f->text);
        written.clear();  // tried again next time
        return;
      }
      written = std::move(text);
    };
  }
  return hooks;
}

int supervise(const bridge& b, const supervisionHooks& hooks, const serviceNotifier& notifier) {
  const sigset_t signals = supervisedSignals();
  // The manager wants a ping within each period. Pings are due every half period and the loop
  // wakes for each at its time, so the next one never comes later than the period allows.
  const std::optional<clock::duration> period = notifier.watchdogPeriod();
  const bool pinging = period.has_value();
  // Zero without a watchdog: then it is never used.
  const clock::duration pingEvery = pinging ? *period / 2 : clock::duration::zero();
  const clock::duration stalledAfter = std::max<clock::duration>(kStalledAfter, pingEvery);
  heartbeatWatch watch(bridgeHeartbeats(b), stalledAfter, clock::now());

  bool ready = false;
  std::string status;
  std::vector<std::string> stalledBefore;
  clock::time_point nextPing = clock::now();
  clock::time_point nextFew = clock::now() + kFewSeconds;
  for (;;) {
    // Until every server has tried to listen, a short tick; then only the deadlines of the
    // loop's own: the next ping, and the next look every few seconds.
    clock::duration wait = kStartingTick;
    if (ready) {
      const clock::time_point next = pinging ? std::min(nextPing, nextFew) : nextFew;
      wait = std::max(next - clock::now(), clock::duration::zero());
    }
    const int sig = waitForSignal(signals, wait);
    if (sig == SIGTERM || sig == SIGINT) {
      notifier.send("STOPPING=1");
      return 0;
    }
    if (sig == SIGHUP && hooks.onHup) {
      // The manager shows the unit as reloading until it hears that the daemon is ready again.
      if (ready) notifier.send("RELOADING=1");
      hooks.onHup();
      if (ready) notifier.send("READY=1");
    } else if (sig == SIGHUP) {
      syslog.reopen();  // a log that cannot be opened again keeps the old file
    }
    if (sig == SIGUSR1 && hooks.onUsr1) hooks.onUsr1();

    const clock::time_point now = clock::now();
    if (!ready && portsServed(b)) {
      // A daemon that serves no port is of no use to anyone: rather than tell the manager it
      // is ready, it ends with a failure, which the manager's restart policy acts on.
      if (const std::string line = noPortServedLine(b); !line.empty()) {
        consoleLine(line);
        notifier.send("STATUS=" + line);
        return 1;
      }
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
    // Pings start with readiness: before it the manager's start timeout is what applies, and
    // the first word it hears is whether the daemon serves at all.
    if (pinging && ready && now >= nextPing) {
      if (stalledBefore.empty()) {
        notifier.send("WATCHDOG=1");
        nextPing = now + pingEvery;
      } else {
        // Looked at again soon, so that a loop that comes out of its work is pinged for
        // before the manager's period runs out.
        nextPing = now + std::clamp<clock::duration>(pingEvery / 2, kStartingTick, kFewSeconds);
      }
    }

    if (now >= nextFew) {
      if (hooks.everyFewSeconds) hooks.everyFewSeconds();
      nextFew = now + kFewSeconds;
    }
  }
}

}  // namespace duskvale
