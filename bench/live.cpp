#include "bench/live.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "bench/adapter.h"
#include "bench/measure.h"
#include "bench/sim_calls.h"
#include "packet/packet.h"

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWarmUpSlots = 10;          // per run, not counted
constexpr int64_t kOver = 20'000'000;     // ns: a call over this misses a 20 ms frame

struct hostTally {
  std::vector<int64_t> ns;
  std::vector<stretch> over;  // the calls over 20 ms, when they were made
  uint64_t calls = 0;
  uint64_t lost = 0;
  uint64_t missed = 0;  // calls of slots that a lost call ran past
};

// One host coding live on the connected UDP socket `fd`.
class liveHost {
 public:
  liveHost(int fd, const livePlan& plan) : fd_(fd), plan_(plan) {}

  // Each slot from `start` on: encode, wait, decode, wait. Slots that a lost call has run
  // past are skipped, so that the hosts stay in step.
  void run(clockType::time_point start, int slots, hostTally* tally) {
    for (int slot = 0; slot < slots; ++slot) {
      const auto at = start + slot * plan_.slot;
      if (clockType::now() > at + plan_.slot) {
        if (tally) tally->missed += 2;
        continue;
      }
      std::this_thread::sleep_until(at);
      const uint8_t level = nextLevel();
      call(speechRequest(level), [&](const uint8_t* p, size_t n) { return answersEncode(p, n, level); },
           tally);
      call(decodeRequest(level), [&](const uint8_t* p, size_t n) { return answersDecode(p, n, level); },
           tally);
    }
  }

 private:
  uint8_t nextLevel() {
    level_ = static_cast<uint8_t>(level_ % 200 + 1);
    return level_;
  }

  // Sends `request` and waits for the answer `matches` accepts; answers to calls given up
  // before are passed over.
  template <typename Match>
  void call(const std::vector<uint8_t>& request, Match matches, hostTally* tally) {
    const auto sent = clockType::now();
    const auto giveUp = sent + plan_.lostAfter;
    if (send(fd_, request.data(), request.size(), 0) < 0) return;
    if (tally) ++tally->calls;
    uint8_t buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(giveUp - clockType::now()).count();
      if (left < 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left) + 1) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      if (matches(buf, static_cast<size_t>(n))) {
        if (tally) {
          const auto took = clockType::now() - sent;
          tally->ns.push_back(took.count());
          if (took.count() > kOver) tally->over.push_back({sent, sent + took});
        }
        return;
      }
    }
    if (tally) ++tally->lost;
  }

  const int fd_;
  const livePlan& plan_;
  uint8_t level_ = 0;
};

// The flooding host: a decode request every 1/perSecond s without waiting for answers, from
// `start` to `end`, then a moment for the last answers.
void flood(int fd, clockType::time_point start, clockType::time_point end, int perSecond,
           uint64_t& sent, uint64_t& answered) {
  const auto every = std::chrono::nanoseconds(1'000'000'000 / perSecond);
  uint8_t buf[4096];
  uint8_t level = 0;
  auto drain = [&] {
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      if (buf[3] == kTypeSpeech) ++answered;
    }
  };
  for (auto at = start; at < end; at += every) {
    std::this_thread::sleep_until(at);
    level = static_cast<uint8_t>(level % 200 + 1);
    const std::vector<uint8_t> p = decodeRequest(level);
    if (send(fd, p.data(), p.size(), 0) >= 0) ++sent;
    drain();
  }
  const auto quiet = clockType::now() + milliseconds(1000);
  while (clockType::now() < quiet) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) drain();
  }
}

void addRun(liveFigures& f, const std::vector<hostTally>& hosts, const std::vector<stretch>& heldUp) {
  std::vector<int64_t> run;
  for (const hostTally& h : hosts) {
    f.calls += h.calls;
    f.lost += h.lost;
    f.missed += h.missed;
    for (int64_t ns : h.ns) f.over20ms += ns > kOver;
    for (const stretch& call : h.over) f.over20msHeldUp += overlapsAny(call, heldUp);
    run.insert(run.end(), h.ns.begin(), h.ns.end());
  }
  ++f.runs;
  f.heldUp += heldUp.size();
  for (const stretch& held : heldUp) f.longestHoldUpNs = std::max(f.longestHoldUpNs, (held.to - held.from).count());
  f.worstRunP99Ns = std::max(f.worstRunP99Ns, quantile(run, 0.99));
  f.callNs.insert(f.callNs.end(), run.begin(), run.end());
}

const char* tagOf(liveScenario which) {
  switch (which) {
    case liveScenario::live: return "live";
    case liveScenario::debugOn: return "live-debug";
    case liveScenario::flood: return "live-flood";
    case liveScenario::besideLoad: return "live-load";
  }
  return "live";
}

// The daemon, its simulator and its hosts for one run of `which`; the daemon's priority as
// `priority` says.
relayPlan runRelays(const livePlan& plan, const scratchDir& dir, liveScenario which,
                    daemonPriority priority, const std::string& tag,
                    std::optional<adapterRequest> adapter) {
  relayPlan relays = liveRelays(plan.relays, plan.standInPriority, priority);
  relays.daemonConfig = which == liveScenario::debugOn
                            ? "[LOG]\ndebug = 1\nlogfile = " + dir.file(tag + "-debug.log") + "\n"
                            : "[LOG]\ndebug = 0\n";
  return adapter ? withAdapter(relays, *adapter, dir, tag) : relays;
}

// One run; behind the adapter model when `adapter` is given, and then `reached` says whether
// the model took the daemon's request.
bool runOnce(const livePlan& plan, const scratchDir& dir, liveScenario which,
             daemonPriority priority, int run, liveFigures& out, std::string& err,
             std::optional<adapterRequest> adapter = std::nullopt, bool* reached = nullptr) {
  const std::string tag = std::string(tagOf(which)) +
                          (priority == daemonPriority::off ? "-rt-off" : "-rt-on") +
                          (adapter ? (*adapter == adapterRequest::ignored ? "-usb-ignored" : "-usb-honoured") : "") +
                          std::to_string(run);
  std::unique_ptr<relay> dusk =
      startDuskvale(runRelays(plan, dir, which, priority, tag, adapter), dir, tag, err);
  if (!dusk) return false;
  if (reached != nullptr) *reached = requestReachedModel(dir, tag);

  std::vector<std::unique_ptr<liveHost>> hosts;
  for (size_t i = which == liveScenario::flood ? 1 : 0; i < dusk->eps.size(); ++i) {
    hosts.push_back(std::make_unique<liveHost>(dusk->eps[i].fd(), plan));
  }
  const int rt = plan.standInPriority;
  // Warm-up: each host's channel once through the chip, not counted.
  {
    std::vector<std::thread> threads;
    const auto start = clockType::now() + milliseconds(50);
    for (auto& h : hosts) {
      threads.emplace_back([&h, start, rt] {
        enterRealTime(rt);
        h->run(start, kWarmUpSlots, nullptr);
      });
    }
    for (auto& t : threads) t.join();
  }
  // By now the daemon has started every thread it keeps.
  out.daemonThreads = policiesOf(dusk->relayPid());
  out.simThreads = policiesOf(dusk->sim.pid());
  // Started while no other thread of the bench runs (procs.h); ended by their PIDs when the
  // vector goes, on every way out of this function.
  std::vector<child> busy;
  if (which == liveScenario::besideLoad) {
    for (int i = 0; i < plan.busyProcesses; ++i) {
      busy.push_back(busyProcess(dir.file(tag + "-busy" + std::to_string(i) + ".log")));
    }
  }
  std::vector<hostTally> tallies(hosts.size());
  std::vector<std::thread> threads;
  const auto start = clockType::now() + milliseconds(300);
  const auto end = start + plan.slots * plan.slot;
  holdUpProbe probe(end + milliseconds(300), rt);
  for (size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&, i] {
      enterRealTime(rt);
      hosts[i]->run(start, plan.slots, &tallies[i]);
    });
  }
  if (which == liveScenario::flood) {
    threads.emplace_back([&] {
      enterRealTime(rt);
      flood(dusk->eps[0].fd(), start - milliseconds(200), end, plan.floodPerSecond, out.floodSent,
            out.floodAnswered);
    });
  }
  for (auto& t : threads) t.join();
  addRun(out, tallies, probe.stretches());
  return true;
}

}  // namespace

bool runLive(const livePlan& plan, const scratchDir& dir, liveResults& out, std::string& err) {
  constexpr liveScenario kAll[] = {liveScenario::live, liveScenario::debugOn, liveScenario::flood,
                                   liveScenario::besideLoad};
  for (int run = 0; run < plan.runs; ++run) {
    // Each run in turn, with a fresh daemon and simulator; the daemon's priority on first in
    // one run, off first in the next.
    const daemonPriority first = run % 2 == 0 ? daemonPriority::on : daemonPriority::off;
    const daemonPriority second = run % 2 == 0 ? daemonPriority::off : daemonPriority::on;
    for (liveScenario which : kAll) {
      for (daemonPriority priority : {first, second}) {
        if (!runOnce(plan, dir, which, priority, run, out.of(which, priority), err)) return false;
      }
    }
  }
  return true;
}

bool runAdapterLive(const livePlan& plan, const scratchDir& dir, adapterLiveResults& out,
                    std::string& err) {
  constexpr liveScenario kBoth[] = {liveScenario::live, liveScenario::flood};
  for (int run = 0; run < plan.runs; ++run) {
    // Ignored first in one run, honoured first in the next.
    const adapterRequest first = run % 2 == 0 ? adapterRequest::ignored : adapterRequest::honoured;
    const adapterRequest second = run % 2 == 0 ? adapterRequest::honoured : adapterRequest::ignored;
    for (int s = 0; s < 2; ++s) {
      for (adapterRequest request : {first, second}) {
        const int r = static_cast<int>(request);
        bool reached = false;
        if (!runOnce(plan, dir, kBoth[s], daemonPriority::on, run, out.at[s][r], err, request,
                     &reached)) {
          return false;
        }
        out.reached[s][r] += reached;
      }
    }
  }
  return true;
}

relayPlan liveRelays(const relayPlan& base, int standInPriority, daemonPriority priority) {
  relayPlan relays = base;
  relays.echo = false;
  relays.simOptions = {"--baud", "921600"};
  if (standInPriority > 0) relays.simSchedule = childSchedule::realTime(standInPriority);
  relays.daemonSchedule = childSchedule::normal();
  relays.duskvaleSettings = priority == daemonPriority::off ? "rtpriority = 0\n" : "";
  return relays;
}

}  // namespace duskvale::bench
