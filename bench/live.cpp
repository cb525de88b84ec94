#include "bench/live.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

#include "bench/measure.h"
#include "bench/sim_calls.h"
#include "packet/packet.h"

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWarmUpSlots = 10;          // per run, not counted
constexpr int64_t kOver = 20'000'000;     // ns: a call over this misses a 20 ms frame
constexpr double kIdealWorstUs = 11200;   // three speech packets in, then one answer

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

// Wakes every millisecond and keeps each stretch in which it woke late by kHeldUp or more: the
// bench's own process held up, by the machine or by the others on it, not by what it measures.
class holdUpProbe {
 public:
  explicit holdUpProbe(clockType::time_point until)
      : thread_([this, until] {
          auto last = clockType::now();
          while (last < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            const auto now = clockType::now();
            if (now - last >= kHeldUp + std::chrono::milliseconds(1)) heldUp_.push_back({last, now});
            last = now;
          }
        }) {}
  // After the run: joins the probe.
  std::vector<stretch> stretches() {
    thread_.join();
    return heldUp_;
  }

 private:
  static constexpr std::chrono::milliseconds kHeldUp{4};
  std::vector<stretch> heldUp_;
  std::thread thread_;
};

void addRun(liveFigures& f, const std::vector<hostTally>& hosts, const std::vector<stretch>& heldUp) {
  std::vector<int64_t> run;
  for (const hostTally& h : hosts) {
    f.calls += h.calls;
    f.lost += h.lost;
    f.missed += h.missed;
    for (int64_t ns : h.ns) f.over20ms += ns > kOver;
    for (const stretch& call : h.over) {
      f.over20msHeldUp += std::any_of(heldUp.begin(), heldUp.end(), [&](const stretch& held) {
        return held.from < call.to && call.from < held.to;
      });
    }
    run.insert(run.end(), h.ns.begin(), h.ns.end());
  }
  f.heldUp += heldUp.size();
  for (const stretch& held : heldUp) f.longestHoldUpNs = std::max(f.longestHoldUpNs, (held.to - held.from).count());
  f.worstRunP99Ns = std::max(f.worstRunP99Ns, quantile(run, 0.99));
  f.callNs.insert(f.callNs.end(), run.begin(), run.end());
}

enum class scenario { live, debugOn, flood };

bool runOnce(const livePlan& plan, const scratchDir& dir, scenario which, int run,
             liveFigures& out, std::string& err) {
  relayPlan relays = plan.relays;
  relays.echo = false;
  relays.simOptions = {"--baud", "921600"};
  const std::string tag = std::string(which == scenario::debugOn ? "live-debug" : which == scenario::flood ? "live-flood" : "live") + std::to_string(run);
  relays.daemonConfig = which == scenario::debugOn
                            ? "[LOG]\ndebug = 1\nlogfile = " + dir.file(tag + "-debug.log") + "\n"
                            : "[LOG]\ndebug = 0\n";
  std::unique_ptr<relay> dusk = startDuskvale(relays, dir, tag, err);
  if (!dusk) return false;

  std::vector<std::unique_ptr<liveHost>> hosts;
  for (size_t i = which == scenario::flood ? 1 : 0; i < dusk->eps.size(); ++i) {
    hosts.push_back(std::make_unique<liveHost>(dusk->eps[i].fd(), plan));
  }
  // Warm-up: each host's channel once through the chip, not counted.
  {
    std::vector<std::thread> threads;
    const auto start = clockType::now() + milliseconds(50);
    for (auto& h : hosts) threads.emplace_back([&h, start] { h->run(start, kWarmUpSlots, nullptr); });
    for (auto& t : threads) t.join();
  }
  std::vector<hostTally> tallies(hosts.size());
  std::vector<std::thread> threads;
  const auto start = clockType::now() + milliseconds(300);
  const auto end = start + plan.slots * plan.slot;
  holdUpProbe probe(end + milliseconds(300));
  for (size_t i = 0; i < hosts.size(); ++i) {
    threads.emplace_back([&, i] { hosts[i]->run(start, plan.slots, &tallies[i]); });
  }
  if (which == scenario::flood) {
    threads.emplace_back([&] {
      flood(dusk->eps[0].fd(), start - milliseconds(200), end, plan.floodPerSecond, out.floodSent,
            out.floodAnswered);
    });
  }
  for (auto& t : threads) t.join();
  addRun(out, tallies, probe.stretches());
  return true;
}

double us(int64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

bool runLive(const livePlan& plan, const scratchDir& dir, liveResults& out, std::string& err) {
  for (int run = 0; run < plan.runs; ++run) {
    // Each run in turn, with a fresh daemon and simulator.
    if (!runOnce(plan, dir, scenario::live, run, out.live, err)) return false;
    if (!runOnce(plan, dir, scenario::debugOn, run, out.debugOn, err)) return false;
    if (!runOnce(plan, dir, scenario::flood, run, out.flood, err)) return false;
  }
  return true;
}

void printLive(const livePlan& plan, const liveResults& r) {
  std::printf("\nLive coding, the simulator coding and paced at 921600 baud both ways: each host "
              "every %lld ms, all at once, encodes a frame and waits for it, then decodes one and "
              "waits; %d runs of %d slots; a call is lost after %lld ms\n",
              static_cast<long long>(plan.slot.count()), plan.runs, plan.slots,
              static_cast<long long>(plan.lostAfter.count()));
  const liveFigures* cols[3] = {&r.live, &r.debugOn, &r.flood};
  std::printf("%-34s %16s %16s %22s\n", "per call", "3 live, debug 0", "3 live, debug 1",
              "2 live + decode flood");
  auto row = [&](const char* name, auto value) {
    std::printf("%-34s", name);
    for (int i = 0; i < 3; ++i) std::printf(i == 2 ? " %22s" : " %16s", value(*cols[i]).c_str());
    std::printf("\n");
  };
  auto fmtUs = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return std::string(b);
  };
  row("calls", [](const liveFigures& f) { return std::to_string(f.calls); });
  row("p50 (us)", [&](const liveFigures& f) { return fmtUs(us(quantile(f.callNs, 0.50))); });
  row("p99 (us)", [&](const liveFigures& f) { return fmtUs(us(quantile(f.callNs, 0.99))); });
  row("max (us)", [&](const liveFigures& f) { return fmtUs(us(quantile(f.callNs, 1.0))); });
  row("worst run's p99 (us)", [&](const liveFigures& f) { return fmtUs(us(f.worstRunP99Ns)); });
  row("calls over 20 ms", [](const liveFigures& f) { return std::to_string(f.over20ms); });
  row("  of them while the bench was held up", [](const liveFigures& f) { return std::to_string(f.over20msHeldUp); });
  row("bench held up >= 4 ms (times)", [](const liveFigures& f) { return std::to_string(f.heldUp); });
  row("  longest (us)", [&](const liveFigures& f) { return fmtUs(us(f.longestHoldUpNs)); });
  row("calls lost (no answer in time)", [](const liveFigures& f) { return std::to_string(f.lost); });
  row("calls not made (slot run past)", [](const liveFigures& f) { return std::to_string(f.missed); });
  std::printf("%-34s %16s %16s %22s\n", "decode flood: sent / answered", "", "",
              (std::to_string(r.flood.floodSent) + " / " + std::to_string(r.flood.floodAnswered)).c_str());

  const double liveP99 = us(quantile(r.live.callNs, 0.99));
  const double debugP99 = us(quantile(r.debugOn.callNs, 0.99));
  const double floodP99 = us(quantile(r.flood.callNs, 0.99));
  auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  std::printf("\nTargets (an ideal scheduler's worst call is about %.0f us)\n", kIdealWorstUs);
  std::printf("  live: no call over 20 ms, none lost, p99 <= 12000 us: %s (%llu over, %llu lost, "
              "p99 %.1f us)\n",
              verdict(r.live.over20ms == 0 && r.live.lost + r.live.missed == 0 && liveP99 <= 12000),
              static_cast<unsigned long long>(r.live.over20ms),
              static_cast<unsigned long long>(r.live.lost), liveP99);
  std::printf("  decode flood: the live hosts lose no call, p99 <= live p99 + 7096 us: %s "
              "(%llu lost, p99 %.1f us against a limit of %.1f us)\n",
              verdict(r.flood.lost + r.flood.missed == 0 && floodP99 <= liveP99 + 7096),
              static_cast<unsigned long long>(r.flood.lost), floodP99, liveP99 + 7096);
  std::printf("  debug on: p99 within 1000 us of debug off: %s (%.1f us against %.1f us)\n",
              verdict(debugP99 <= liveP99 + 1000), debugP99, liveP99);
  std::fflush(stdout);
}

}  // namespace duskvale::bench
