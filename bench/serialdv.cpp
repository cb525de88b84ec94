#include "bench/serialdv.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <serialdv/dvcontroller.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "bench/adapter.h"
#include "bench/measure.h"
#include "settings/mutex.h"
#include "tools/chipsim/chipsim.h"

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kClients = 3;
// The ports the clients talk to (the daemon's defaults) and those the daemon serves here.
constexpr std::array<uint16_t, kClients> kClientPorts = {2460, 2461, 2462};
const std::vector<uint16_t> kDaemonPorts = {3460, 3461, 3462};
constexpr milliseconds kFrameSlot{20};
constexpr SerialDV::DVRate kRate = SerialDV::DVRate3600x2450;  // 72-bit frames
constexpr unsigned kRateBits = 72;
// Beyond the run's own length: opening, the clients' start and their last answers.
constexpr milliseconds kRunSlack{30000};

using samples = std::array<int16_t, chipsim::kFrameSamples>;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// ---- The clients' process -----------------------------------------------------------------------

// A square wave whose level and period change from frame to frame and client to client, so that
// an answer meant for another frame or client never passes for this one.
samples speech(size_t client, int frame) {
  samples s{};
  const int half = 2 + (frame * 7 + static_cast<int>(client) * 5) % 29;
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    const int level = 400 + 350 * ((i / 20 + frame + static_cast<int>(client)) % 8);
    s[static_cast<size_t>(i)] = static_cast<int16_t>((i / half) % 2 ? -level : level);
  }
  return s;
}

// Lines to the bench, each in one write under a lock, so that the three clients' lines never
// mix: "<client> fail <from ns> <to ns> <text>", "<client> times <ns> <ns> ...", "<client> done".
class reportPipe {
 public:
  explicit reportPipe(int fd) : fd_(fd) {}
  void say(size_t client, const std::string& what) {
    const std::string line = std::to_string(client) + " " + what + "\n";
    mutexLock hold(mu_);
    for (size_t off = 0; off < line.size();) {
      const ssize_t n = write(fd_, line.data() + off, line.size() - off);
      if (n <= 0 && errno != EINTR) return;  // the bench has gone: nobody is left to tell
      if (n > 0) off += static_cast<size_t>(n);
    }
  }

 private:
  const int fd_;
  mutex mu_;  // one line at a time on the pipe
};

int64_t sinceEpoch(clockType::time_point t) { return t.time_since_epoch().count(); }

// One client: opens, then codes `frames` frames in step with the others, until its first
// failed call, which it reports with when the call was made.
void runClient(size_t client, int frames, int priority, std::latch& opened,
               std::atomic<int64_t>& start, reportPipe& report) {
  enterRealTime(priority);
  SerialDV::DVController dv;
  const chipsim::frameFormat* format = chipsim::formatForBits(kRateBits);
  std::vector<int64_t> times;
  auto fail = [&](clockType::time_point from, const std::string& what) {
    report.say(client, "fail " + std::to_string(sinceEpoch(from)) + " " +
                           std::to_string(sinceEpoch(clockType::now())) + " " + what);
  };
  const auto openedAt = clockType::now();
  const bool ok = dv.open("127.0.0.1:" + std::to_string(kClientPorts[client]));
  if (!ok) fail(openedAt, "open failed (no answer to the product-ID request in time)");
  opened.arrive_and_wait();
  if (ok) {
    int64_t none = 0;
    start.compare_exchange_strong(none, sinceEpoch(clockType::now() + kFrameSlot));
    const clockType::time_point t0{clockType::duration(start.load())};
    std::array<unsigned char, SerialDV::MBE_FRAME_MAX_LENGTH_BYTES> frame{};
    samples heard{};
    for (int f = 0; f < frames; ++f) {
      std::this_thread::sleep_until(t0 + f * kFrameSlot);
      const samples s = speech(client, f);
      const std::vector<uint8_t> want = chipsim::encodeFrame(s, *format);
      auto at = clockType::now();
      bool good = dv.encode(s.data(), frame.data(), kRate);
      times.push_back((clockType::now() - at).count());
      if (!good || !std::equal(want.begin(), want.end(), frame.begin())) {
        fail(at, "frame " + std::to_string(f) + ": encode " + (good ? "answered wrong" : "failed"));
        break;
      }
      at = clockType::now();
      good = dv.decode(heard.data(), frame.data(), kRate);
      times.push_back((clockType::now() - at).count());
      if (!good || heard != chipsim::decodeFrame(want, *format)) {
        fail(at, "frame " + std::to_string(f) + ": decode " + (good ? "answered wrong" : "failed"));
        break;
      }
    }
    dv.close();
  }
  std::string line = "times";
  for (int64_t ns : times) line += " " + std::to_string(ns);
  report.say(client, line);
  report.say(client, "done");
}

int clientsProcess(int frames, int priority, int reportFd) {
  // A bench that has stopped reading makes a write fail, not end this process.
  signal(SIGPIPE, SIG_IGN);
  reportPipe report(reportFd);
  std::latch opened(kClients);
  std::atomic<int64_t> start{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] { runClient(c, frames, priority, opened, start, report); });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

// ---- The bench's side ---------------------------------------------------------------------------

struct clientsOutcome {
  std::vector<int64_t> callNs;
  std::optional<std::string> firstFailure;  // "client C frame F: ..."
  std::optional<stretch> failedCall;        // when the first failed call was made
  int done = 0;
};

// Reads the clients' lines until the pipe closes or `deadline`.
clientsOutcome readClients(int fd, clockType::time_point deadline) {
  clientsOutcome out;
  std::string pending;
  char buf[8192];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clockType::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::istringstream line(pending.substr(0, nl));
      size_t client = kClients;
      std::string what;
      line >> client >> what;
      if (what == "done") ++out.done;
      if (what == "times") {
        for (int64_t ns; line >> ns;) out.callNs.push_back(ns);
      }
      if (what == "fail") {
        int64_t from = 0, to = 0;
        std::string text;
        line >> from >> to;
        std::getline(line >> std::ws, text);
        const stretch call{clockType::time_point(clockType::duration(from)),
                           clockType::time_point(clockType::duration(to))};
        // The earliest failure of the run is the one that counts.
        if (!out.failedCall || call.from < out.failedCall->from) {
          out.failedCall = call;
          out.firstFailure = "client " + std::to_string(client) + " " + text;
        }
      }
    }
  }
  return out;
}

// The chip answers the packet-mode command that the daemon sends it at start-up, and the
// daemon hands that answer to the host of the third channel if one has spoken by then; a client
// would take it for the answer to its own request. The chip answers in order, so once a
// product-ID request on that channel is answered, the earlier answer has gone by.
bool pastStartUpAnswers(relay& dusk) {
  const uint8_t request[] = {0x61, 0x00, 0x01, 0x00, 0x30};
  const int fd = dusk.eps[2].fd();
  if (send(fd, request, sizeof request, 0) < 0) return false;
  const auto deadline = clockType::now() + milliseconds(5000);
  uint8_t buf[512];
  while (clockType::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 4 && buf[3] == 0x00 && buf[4] == 0x30) return true;
  }
  return false;
}

// Adds one run's outcome to `out`.
void addRun(serialdvFigures& out, const clientsOutcome& got, const std::vector<stretch>& heldUp,
            int run) {
  ++out.runs;
  out.heldUp += heldUp.size();
  for (const stretch& s : heldUp) {
    out.longestHoldUpNs = std::max(out.longestHoldUpNs, (s.to - s.from).count());
  }
  out.callNs.insert(out.callNs.end(), got.callNs.begin(), got.callNs.end());
  if (!got.firstFailure) {
    ++out.passed;
  } else {
    const bool explained = got.failedCall && overlapsAny(*got.failedCall, heldUp);
    out.failedExplained += explained;
    out.failures.push_back("run " + std::to_string(run + 1) + ": " + *got.firstFailure +
                           (explained ? " (the bench was held up meanwhile)" : ""));
  }
}

// One run; behind the adapter model when `adapter` is given, and then `reached` says whether
// the model took the daemon's request.
bool runOnce(const serialdvPlan& plan, const scratchDir& dir, daemonPriority priority, int run,
             serialdvFigures& out, std::string& err,
             std::optional<adapterRequest> adapter = std::nullopt, int* reached = nullptr) {
  const std::string tag =
      std::string("serialdv") + (priority == daemonPriority::off ? "-rt-off" : "-rt-on") +
      (adapter ? (*adapter == adapterRequest::ignored ? "-usb-ignored" : "-usb-honoured") : "") +
      std::to_string(run);
  relayPlan relays = liveRelays(plan.relays, plan.standInPriority, priority);
  relays.daemonConfig = "[LOG]\ndebug = 0\n";
  relays.daemonPorts = kDaemonPorts;
  if (adapter) relays = withAdapter(relays, *adapter, dir, tag);
  std::unique_ptr<relay> dusk = startDuskvale(relays, dir, tag, err);
  if (!dusk) return false;
  if (reached != nullptr) *reached += requestReachedModel(dir, tag);
  if (!pastStartUpAnswers(*dusk)) {
    err = "the daemon did not answer a product-ID request on port " + std::to_string(kDaemonPorts[2]);
    return false;
  }
  out.daemonThreads = policiesOf(dusk->relayPid());
  out.simThreads = policiesOf(dusk->sim.pid());

  // Every child is started here, while the bench runs no other thread (procs.h); each is
  // ended by its PID when this function returns, however it returns.
  std::vector<child> busy;
  for (int i = 0; i < plan.busyProcesses; ++i) {
    busy.push_back(busyProcess(dir.file(tag + "-busy" + std::to_string(i) + ".log")));
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    err = errnoText("pipe2");
    return false;
  }
  const int frames = plan.frames, rt = plan.standInPriority, writeEnd = pipeFds[1];
  child clients = child::forked(
      [frames, rt, writeEnd, readEnd = pipeFds[0]] {
        close(readEnd);
        return clientsProcess(frames, rt, writeEnd);
      },
      dir.file(tag + "-clients.log"),
      rt > 0 ? childSchedule::realTime(rt) : childSchedule::normal());
  close(pipeFds[1]);
  const auto deadline = clockType::now() + frames * kFrameSlot + kRunSlack;
  clientsOutcome got;
  std::vector<stretch> heldUp;
  {
    holdUpProbe probe(deadline, rt);
    got = readClients(pipeFds[0], deadline);
    close(pipeFds[0]);
    const std::optional<int> status = clients.waitExit(5000);
    heldUp = probe.stretches();
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || got.done != kClients) {
      ++out.crashed;
      if (!got.firstFailure) {
        got.firstFailure = !status ? std::string("the clients were not done in time")
                           : WIFSIGNALED(*status)
                               ? "the clients' process was ended by signal " +
                                     std::to_string(WTERMSIG(*status)) + " (see " +
                                     dir.file(tag + "-clients.log") + ")"
                               : std::string("the clients' process failed");
      }
    }
  }
  addRun(out, got, heldUp, run);
  return true;
}

}  // namespace

std::string enterClientsNetwork() {
  if (geteuid() != 0) return "a private network namespace and nftables need root";
  if (unshare(CLONE_NEWNET) != 0) return errnoText("unshare(CLONE_NEWNET)");
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string why;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    why = errnoText("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) why = errnoText("SIOCSIFFLAGS lo up");
  }
  close(fd);
  if (!why.empty()) return why;
  std::string nft;
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"}) {
    if (access(path, X_OK) == 0) nft = path;
  }
  if (nft.empty()) return "nft is not installed (apt-get install nftables)";
  // A nat chain on the output hook sees the first datagram of each flow; the daemon's answers
  // belong to the same tracked flow and reach the client as if from the port it sent to.
  std::ostringstream rules;
  rules << "table ip duskvale_bench {\n  chain redirect_udp {\n"
        << "    type nat hook output priority -100;\n";
  for (size_t i = 0; i < kClients; ++i) {
    rules << "    udp dport " << kClientPorts[i] << " redirect to :" << kDaemonPorts[i] << "\n";
  }
  rules << "  }\n}\n";
  FILE* in = popen((nft + " -f - 2>&1").c_str(), "w");
  if (in == nullptr) return errnoText("popen " + nft);
  std::fputs(rules.str().c_str(), in);
  const int status = pclose(in);
  if (status == -1) return errnoText("pclose " + nft);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return nft + " refused the port redirects";
  return "";
}

bool runSerialdv(const serialdvPlan& plan, const scratchDir& dir, serialdvFigures (&out)[2],
                 std::string& err) {
  for (int run = 0; run < plan.runs; ++run) {
    // On first in one run, off first in the next, so that a change in the machine's load
    // falls on both alike.
    const daemonPriority first = run % 2 == 0 ? daemonPriority::on : daemonPriority::off;
    const daemonPriority second = run % 2 == 0 ? daemonPriority::off : daemonPriority::on;
    for (daemonPriority p : {first, second}) {
      if (!runOnce(plan, dir, p, run, out[static_cast<int>(p)], err)) return false;
    }
  }
  return true;
}

bool runSerialdvAdapter(const serialdvPlan& plan, const scratchDir& dir,
                        serialdvFigures (&out)[2], int (&reached)[2], std::string& err) {
  for (int run = 0; run < plan.runs; ++run) {
    const adapterRequest first = run % 2 == 0 ? adapterRequest::ignored : adapterRequest::honoured;
    const adapterRequest second = run % 2 == 0 ? adapterRequest::honoured : adapterRequest::ignored;
    for (adapterRequest r : {first, second}) {
      const int i = static_cast<int>(r);
      if (!runOnce(plan, dir, daemonPriority::on, run, out[i], err, r, &reached[i])) return false;
    }
  }
  return true;
}

// The rows both tables share: the clients' calls, and how often and how long the bench itself
// was held up; a column for each of the two settings in `figs`.
void printCallRows(const serialdvFigures (&figs)[2]) {
  auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000.0; };
  auto num = [](double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    return std::string(b);
  };
  auto row = [&](const char* name, auto value) {
    std::printf("%-44s %20s %20s\n", name, value(figs[0]).c_str(), value(figs[1]).c_str());
  };
  row("calls made", [](const serialdvFigures& f) { return std::to_string(f.callNs.size()); });
  row("call p50 (us)", [&](const serialdvFigures& f) { return num(us(quantile(f.callNs, 0.50))); });
  row("call p99 (us)", [&](const serialdvFigures& f) { return num(us(quantile(f.callNs, 0.99))); });
  row("call max (us)", [&](const serialdvFigures& f) { return num(us(quantile(f.callNs, 1.0))); });
  row("bench held up >= 4 ms (times)", [](const serialdvFigures& f) { return std::to_string(f.heldUp); });
  row("  longest (us)", [&](const serialdvFigures& f) { return num(us(f.longestHoldUpNs)); });
}

void printSerialdvAdapter(const serialdvPlan& plan, const serialdvFigures (&figs)[2],
                          const int (&reached)[2]) {
  std::printf("\nThe same clients behind a USB serial adapter (the simulator's model, latency "
              "timer %d ms), the daemon's priority on, its request for low latency ignored and "
              "honoured; %d runs of each.\n",
              kAdapterTimerMs, plan.runs);
  std::printf("%-44s %20s %20s\n", "", "request ignored", "request honoured");
  auto row = [&](const char* name, auto value) {
    std::printf("%-44s %20s %20s\n", name, value(figs[0]).c_str(), value(figs[1]).c_str());
  };
  std::printf("%-44s %20s %20s\n", "runs in which the model took the request",
              (std::to_string(reached[0]) + " of " + std::to_string(figs[0].runs)).c_str(),
              (std::to_string(reached[1]) + " of " + std::to_string(figs[1].runs)).c_str());
  row("runs passed (every answer in time)", [](const serialdvFigures& f) {
    return std::to_string(f.passed) + " of " + std::to_string(f.runs);
  });
  row("  failed while the bench was held up", [](const serialdvFigures& f) { return std::to_string(f.failedExplained); });
  printCallRows(figs);
  for (int i = 0; i < 2; ++i) {
    for (const std::string& f : figs[i].failures) {
      std::printf("  %s, %s\n", requestName(static_cast<adapterRequest>(i)), f.c_str());
    }
  }
  std::printf("Target with the request honoured: every run passes: %s (%d of %d)\n",
              figs[1].runs > 0 && figs[1].passed == figs[1].runs ? "met" : "MISSED", figs[1].passed,
              figs[1].runs);
  std::fflush(stdout);
}

void printSerialdv(const serialdvPlan& plan, const serialdvFigures (&figs)[2]) {
  std::printf("\nThree libserialdv clients coding live (an encode and a decode every 20 ms each, "
              "in step, %d frames per client and run; the library's own 20 ms wait), the "
              "simulator coding and paced at 921600 baud, beside %d busy processes at an ordinary "
              "priority; the simulator, the clients and the probe %s; the daemon started at "
              "SCHED_OTHER, nice 0. %d runs with each setting.\n",
              plan.frames, plan.busyProcesses,
              plan.standInPriority > 0 ? ("at SCHED_FIFO " + std::to_string(plan.standInPriority)).c_str()
                                       : "at the bench's own priority (real-time not permitted)",
              plan.runs);
  std::printf("%-44s %20s %20s\n", "", "priority on", "priority off");
  auto row = [&](const char* name, auto value) {
    std::printf("%-44s %20s %20s\n", name, value(figs[0]).c_str(), value(figs[1]).c_str());
  };
  row("daemon threads at a real-time priority", [](const serialdvFigures& f) { return describe(f.daemonThreads); });
  row("simulator threads at a real-time priority", [](const serialdvFigures& f) { return describe(f.simThreads); });
  row("runs passed (every answer in time)", [](const serialdvFigures& f) {
    return std::to_string(f.passed) + " of " + std::to_string(f.runs);
  });
  row("  failed while the bench was held up", [](const serialdvFigures& f) { return std::to_string(f.failedExplained); });
  row("  failed, not explained so", [](const serialdvFigures& f) {
    return std::to_string(f.runs - f.passed - f.failedExplained);
  });
  row("  of them the clients' process failed", [](const serialdvFigures& f) { return std::to_string(f.crashed); });
  printCallRows(figs);
  for (int i = 0; i < 2; ++i) {
    for (const std::string& f : figs[i].failures) {
      std::printf("  %s, %s\n", i == 0 ? "priority on" : "priority off", f.c_str());
    }
  }
  std::printf("(Not a gate: even a real-time thread here is sometimes held up 10 to 15 ms, so a "
              "sound daemon may still lose a run; the gate is the live benchmark's count of "
              "unexplained late calls.)\n");
  std::fflush(stdout);
}

}  // namespace duskvale::bench
