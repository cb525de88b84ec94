// duskvale-soak: an hour of faults. The daemon runs in front of the chip simulator, which codes
// for real and paces its line at 921600 baud both ways; three hosts code live audio through it
// (each, every 20 ms, encodes one frame and waits for the answer, then decodes one and waits),
// while the chip fails every 30 to 60 s, in turn: deaf until reset, deaf until its port is
// reopened, restarted by itself, its adapter wedged until the port is reopened, the device gone
// for 5 s. The faults are given to the simulator on its control FIFO, so the harness knows when
// each began.
//
// A call that has no answer within kLostAfter (1 s) is lost. Figures, at the end:
//   - per kind of fault, the recovery time (median and worst): from the fault to the last of
//     the three channels answering a call again, the first answered call after its last lost
//     one in the fault's window (0 when no call was lost);
//   - the calls lost outside the outage windows (target 0). A fault's window runs from a
//     call's flight before the fault until the daemon says the chip answers again ("Chip
//     answering again after ..."), or, when it never says so, until the next fault;
//   - the daemon's RSS, threads and open descriptors at the start and at the end.
//
// Usage: duskvale-soak [--minutes N] [--every MIN-MAX] [--dir PATH] [--debug]
// (--debug: the daemon's debug log, every packet with its time, in debug.log beside the others)
// (defaults: 60 minutes, faults every 30-60 s). Ends its children by their PIDs.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/procs.h"
#include "bench/sim_calls.h"
#include "packet/packet.h"

namespace duskvale::bench {
namespace {

using clockType = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSlot{20};
constexpr milliseconds kLostAfter{1000};  // a call without an answer by then is lost
// A call in flight when a fault began (sent this long before it at most) is the fault's: a
// call's answer normally takes a few ms, so this is ample.
constexpr milliseconds kInFlight{100};
constexpr int kStartTimeoutMs = 10000;

const char* const kFaults[] = {"deaf-until-reset", "deaf-until-reopen", "restart", "wedge",
                               "gone 5000"};
constexpr int kFaultKinds = 5;

// One call: when it was sent, and when it was answered (none: lost).
struct call {
  clockType::time_point sent;
  std::optional<clockType::time_point> answered;
};

// A host coding live on its own connected socket: every 20 ms it sends one frame to encode and
// one to decode, at a level that goes round 200 values, so that an answer names its call for
// 4 s. A thread of its own receives the answers; a call counts as answered when its answer
// comes within kLostAfter. The hosts do not wait for an answer before the next call, so an
// outage shows to within a slot, and a wedged line keeps being written to as live traffic
// would keep it.
class liveHost {
 public:
  explicit liveHost(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::perror("connect");
  }
  ~liveHost() {
    stop();
    close(fd_);
  }

  void start(clockType::time_point at) {
    sender_ = std::thread([this, at] { send(at); });
    receiver_ = std::thread([this] { receive(); });
  }
  // Stops sending, gives the last calls their time to be answered, then stops receiving.
  void stop() {
    if (sender_.joinable()) {
      stopping_ = true;
      sender_.join();
      std::this_thread::sleep_for(kLostAfter);
    }
    receiving_ = false;
    if (receiver_.joinable()) receiver_.join();
  }
  // The calls so far, in the order they were sent; only after stop().
  const std::vector<call>& calls() const { return calls_; }

 private:
  void send(clockType::time_point start) {
    uint8_t level = 0;
    for (int64_t slot = 0; !stopping_; ++slot) {
      const auto at = start + slot * kSlot;
      if (clockType::now() > at + kSlot) continue;  // this thread was held up past the slot
      std::this_thread::sleep_until(at);
      level = static_cast<uint8_t>(level % 200 + 1);
      for (int decode = 0; decode < 2; ++decode) {
        const std::vector<uint8_t> p = decode ? decodeRequest(level) : speechRequest(level);
        std::lock_guard lock(mu_);
        if (::send(fd_, p.data(), p.size(), 0) < 0) continue;
        pending_[decode][level] = calls_.size();
        calls_.push_back(call{clockType::now(), std::nullopt});
      }
    }
  }

  void receive() {
    uint8_t buf[4096];
    while (receiving_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 6) continue;
      const auto now = clockType::now();
      int decode = -1;
      uint8_t level = 0;
      if (buf[3] == kTypeChannel) {
        decode = 0;
        level = buf[6];
      } else if (buf[3] == kTypeSpeech && static_cast<size_t>(n) == kHostSpeechPacketSize) {
        decode = 1;
        level = static_cast<uint8_t>(((buf[6] << 8) | buf[7]) / kLevelUnit);
      }
      if (decode < 0 || level == 0 || level > 200) continue;
      std::lock_guard lock(mu_);
      const std::optional<size_t> i = pending_[decode][level];
      if (!i) continue;
      pending_[decode][level].reset();
      call& c = calls_[*i];
      const bool matches =
          decode ? answersDecode(buf, static_cast<size_t>(n), level)
                 : answersEncode(buf, static_cast<size_t>(n), level);
      if (matches && now - c.sent <= kLostAfter) c.answered = now;
    }
  }

  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> receiving_{true};
  std::mutex mu_;
  std::vector<call> calls_;  // under mu_ while the threads run
  // Under mu_: the call waiting for its answer, per kind (encode, decode) and level.
  std::array<std::array<std::optional<size_t>, 256>, 2> pending_{};
  std::thread sender_;
  std::thread receiver_;
};

// The daemon's resources as /proc tells them.
struct resources {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
};

resources resourcesOf(pid_t pid) {
  resources r;
  r.rssKiB = statusKiB(pid, "VmRSS:");
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) r.threads = std::stol(line.substr(8));
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    r.fds = 0;
    while (dirent64* e = readdir64(d)) r.fds += e->d_name[0] != '.';
    closedir(d);
  }
  return r;
}

// Follows a log file that a child appends to, line by line, stamping each line when seen.
class logFollower {
 public:
  explicit logFollower(std::string path) : path_(std::move(path)) {}
  // Lines that appeared since the last call.
  std::vector<std::string> fresh() {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // a line not yet ended: read again next time
      offset_ += line.size() + 1;
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
};

struct fault {
  int kind = 0;
  clockType::time_point at;
  std::optional<clockType::time_point> answeringAgain;  // the daemon's line, as seen
};

bool parseRange(const char* text, int& low, int& high) {
  return std::sscanf(text, "%d-%d", &low, &high) == 2 && low >= 1 && low <= high;
}

void sendCommand(const std::string& fifo, const std::string& command) {
  const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(("open " + fifo).c_str());
    return;
  }
  const std::string line = command + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::perror("write");
  close(fd);
}

// The q-quantile (0..1) of `ns`, nearest rank; 0 for none.
int64_t quantile(std::vector<int64_t> ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  const auto rank = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
  return ns[std::min(rank, ns.size() - 1)];
}

double seconds(clockType::duration d) { return std::chrono::duration<double>(d).count(); }

std::string builtPath(const char* name) { return std::string(DUSKVALE_BINARY_DIR) + "/" + name; }

int soak(int minutes, int everyLow, int everyHigh, const std::string& keepDir, bool debug) {
  scratchDir scratch;
  const std::string dir = keepDir.empty() ? scratch.path() : keepDir;
  const std::string link = dir + "/chip";
  const std::string fifo = dir + "/control";
  const std::string simLog = dir + "/chipsim.log";
  const std::string daemonLog = dir + "/duskvale.log";
  child sim({builtPath("duskvale-chipsim"), "--baud", "921600", "--link", link, "--control", fifo},
            simLog);
  if (!waitForLine(simLog, "/dev/", kStartTimeoutMs)) {
    std::fprintf(stderr, "duskvale-soak: the simulator did not start (see %s)\n", simLog.c_str());
    return 1;
  }
  const std::vector<uint16_t> ports = freeUdpPorts(3);
  const std::string config = dir + "/duskvale.ini";
  {
    std::ofstream out(config);
    out << "[SERIAL]\ncomport = " << link << "\n[LOG]\n"
        << (debug ? "debug = 1\nlogfile = " + dir + "/debug.log\n" : "debug = 0\n") << "[DUSKVALE]\n";
    for (size_t i = 0; i < ports.size(); ++i) out << "udpport" << i + 1 << " = " << ports[i] << "\n";
  }
  child daemon({builtPath("duskvale"), "-config", config}, daemonLog);
  if (!waitForLine(daemonLog, "Version:", kStartTimeoutMs)) {
    std::fprintf(stderr, "duskvale-soak: the daemon did not find the chip (see %s)\n",
                 daemonLog.c_str());
    return 1;
  }
  for (uint16_t p : ports) waitUdpPortTaken(p, kStartTimeoutMs);

  std::vector<std::unique_ptr<liveHost>> hosts;
  for (uint16_t p : ports) hosts.push_back(std::make_unique<liveHost>(p));
  const auto start = clockType::now() + milliseconds(200);
  for (auto& h : hosts) h->start(start);
  std::this_thread::sleep_for(milliseconds(2000));  // settled: the figures start here
  const resources first = resourcesOf(daemon.pid());
  std::printf("Soak: %d minutes, a fault every %d-%d s, logs in %s\n", minutes, everyLow,
              everyHigh, dir.c_str());
  std::printf("start: RSS %ld KiB, %ld threads, %ld descriptors\n", first.rssKiB, first.threads,
              first.fds);
  std::fflush(stdout);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> gap(everyLow * 1000, everyHigh * 1000);
  const auto end = clockType::now() + std::chrono::minutes(minutes);
  logFollower said(daemonLog);
  said.fresh();
  std::vector<fault> faults;
  std::vector<std::string> daemonLines;
  auto next = clockType::now() + milliseconds(gap(random));
  int kind = 0;
  while (clockType::now() < end) {
    std::this_thread::sleep_for(milliseconds(10));
    for (std::string& line : said.fresh()) {
      if (line.rfind("Chip answering again", 0) == 0 && !faults.empty() &&
          !faults.back().answeringAgain) {
        faults.back().answeringAgain = clockType::now();
      }
      std::printf("  [%7.1f s] %s\n", seconds(clockType::now() - start), line.c_str());
      std::fflush(stdout);
      daemonLines.push_back(std::move(line));
    }
    if (!daemon.running()) {
      std::fprintf(stderr, "duskvale-soak: the daemon ended (see %s)\n", daemonLog.c_str());
      break;
    }
    // Leave room after the last fault for its recovery to show.
    if (clockType::now() >= next && end - clockType::now() > std::chrono::seconds(20)) {
      // Stamped before it is sent: the simulator may act on it before this thread runs again.
      faults.push_back(fault{kind, clockType::now(), std::nullopt});
      sendCommand(fifo, kFaults[kind]);
      std::printf("  [%7.1f s] fault: %s\n", seconds(clockType::now() - start), kFaults[kind]);
      std::fflush(stdout);
      kind = (kind + 1) % kFaultKinds;
      next = clockType::now() + milliseconds(gap(random));
    }
  }
  const resources last = resourcesOf(daemon.pid());
  for (auto& h : hosts) h->stop();  // each gives its last calls their second

  // Recovery per fault: for each channel, the first answered call after its last lost call
  // before the next fault (or the end).
  std::array<std::vector<int64_t>, kFaultKinds> recoveryNs;
  uint64_t calls = 0, lost = 0, lostOutside = 0;
  for (size_t f = 0; f < faults.size(); ++f) {
    const auto from = faults[f].at;
    // The outage's window, as for the calls lost outside it below.
    const auto until = faults[f].answeringAgain
                           ? *faults[f].answeringAgain
                           : (f + 1 < faults.size() ? faults[f + 1].at - kInFlight : end);
    clockType::duration worst{};
    for (const auto& h : hosts) {
      std::optional<clockType::time_point> lastLost;
      for (const call& c : h->calls()) {
        if (c.sent >= from - kInFlight && c.sent <= until && !c.answered) lastLost = c.sent;
      }
      if (!lastLost) continue;
      for (const call& c : h->calls()) {
        if (c.sent > *lastLost && c.answered) {
          worst = std::max(worst, *c.answered - from);
          break;
        }
      }
    }
    recoveryNs[static_cast<size_t>(faults[f].kind)].push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(worst).count());
    std::printf("  fault %-18s at %7.1f s: every channel served again after %.2f s%s\n",
                kFaults[faults[f].kind], seconds(from - start), seconds(worst),
                faults[f].answeringAgain ? "" : " (the daemon never said the chip answered)");
  }
  for (const auto& h : hosts) {
    for (const call& c : h->calls()) {
      if (c.sent < start + milliseconds(2000) || c.sent > end) continue;
      ++calls;
      if (c.answered) continue;
      ++lost;
      bool inside = false;
      for (size_t f = 0; f < faults.size() && !inside; ++f) {
        const auto until = faults[f].answeringAgain
                               ? *faults[f].answeringAgain
                               : (f + 1 < faults.size() ? faults[f + 1].at : end);
        inside = c.sent >= faults[f].at - kInFlight && c.sent <= until;
      }
      if (!inside) {
        ++lostOutside;
        std::printf("  lost outside an outage: channel %zu, a call sent at %.3f s\n",
                    static_cast<size_t>(&h - &hosts[0]), seconds(c.sent - start));
      }
    }
  }

  std::printf("\n%-20s %6s %14s %14s %s\n", "fault", "times", "median (s)", "worst (s)",
              "daemon said it answered again");
  for (int k = 0; k < kFaultKinds; ++k) {
    std::vector<int64_t>& r = recoveryNs[static_cast<size_t>(k)];
    int said_ = 0, times = 0;
    for (const fault& f : faults) {
      if (f.kind != k) continue;
      ++times;
      said_ += f.answeringAgain.has_value();
    }
    std::printf("%-20s %6d %14.2f %14.2f %d of %d\n", kFaults[k], times,
                static_cast<double>(quantile(r, 0.5)) / 1e9,
                static_cast<double>(quantile(r, 1.0)) / 1e9, said_, times);
  }
  int stalled = 0;
  for (const std::string& line : daemonLines) stalled += line.rfind("Thread stalled", 0) == 0;
  std::printf("\ncalls: %llu, lost: %llu, of those outside the outage windows: %llu\n",
              static_cast<unsigned long long>(calls), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(lostOutside));
  std::printf("\"Thread stalled\" lines: %d; the daemon %s\n", stalled,
              daemon.running() ? "ran throughout (no restart)" : "ENDED");
  std::printf("%-12s %12s %12s\n", "daemon", "start", "end");
  std::printf("%-12s %12ld %12ld\n", "RSS (KiB)", first.rssKiB, last.rssKiB);
  std::printf("%-12s %12ld %12ld\n", "threads", first.threads, last.threads);
  std::printf("%-12s %12ld %12ld\n", "descriptors", first.fds, last.fds);
  std::fflush(stdout);
  return lostOutside == 0 && stalled == 0 ? 0 : 1;
}

}  // namespace
}  // namespace duskvale::bench

int main(int argc, char** argv) {
  int minutes = 60, low = 30, high = 60;
  std::string dir;
  bool debug = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (arg == "--every" && i + 1 < argc) {
      if (!duskvale::bench::parseRange(argv[++i], low, high)) {
        std::fprintf(stderr, "duskvale-soak: --every MIN-MAX, in seconds\n");
        return 2;
      }
    } else if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--debug") {
      debug = true;
    } else {
      std::fprintf(stderr, "usage: duskvale-soak [--minutes N] [--every MIN-MAX] [--dir PATH] [--debug]\n");
      return 2;
    }
  }
  if (minutes < 1) return 2;
  return duskvale::bench::soak(minutes, low, high, dir, debug);
}
