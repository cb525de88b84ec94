#include "bench/procs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/udp_bound.h"

namespace duskvale::bench {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPoll{10};
constexpr int kStopGraceMs = 2000;

// True once `pid` has been reaped, waiting up to `ms`.
bool reaped(pid_t pid, int ms) {
  for (int waited = 0;; waited += static_cast<int>(kPoll.count())) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (waited >= ms) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

namespace {

// The PIDs of the children that run, for the signal handler: a slot is 0 when free. Written by
// the main thread, read by the handler, hence lock-free atomics.
constexpr size_t kMaxChildren = 64;
std::array<std::atomic<pid_t>, kMaxChildren> runningChildren{};

void keepPid(pid_t pid) {
  for (std::atomic<pid_t>& slot : runningChildren) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void forgetPid(pid_t pid) {
  for (std::atomic<pid_t>& slot : runningChildren) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void endChildrenAndExit(int sig) {
  for (std::atomic<pid_t>& slot : runningChildren) {
    const pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGTERM);
  }
  _exit(128 + sig);
}

// The signals endChildrenOnSignals() takes, held back across a fork so that a child never runs
// the benchmark's handler with the benchmark's list of children.
class signalsHeld {
 public:
  signalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~signalsHeld() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  signalsHeld(const signalsHeld&) = delete;
  signalsHeld& operator=(const signalsHeld&) = delete;

 private:
  sigset_t before_;
};

// In a new child, before it runs anything of its own: its scheduling, its end with the
// benchmark's, and its standard descriptors. False when it cannot go on.
bool prepareChild(pid_t parent, const std::string& logPath, childSchedule schedule) {
  // The benchmark's children are not this one's to end: a forked child that runs on (rather
  // than exec another program) must end alone on a signal.
  for (std::atomic<pid_t>& slot : runningChildren) slot.store(0);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  // A benchmark that is interrupted leaves nothing running behind it.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return false;
  sched_param param{};
  if (schedule.how == childSchedule::kind::normal) {
    sched_setscheduler(0, SCHED_OTHER, &param);
    setpriority(PRIO_PROCESS, 0, 0);  // lowering a nice value needs a privilege: best effort
  } else if (schedule.how == childSchedule::kind::realTime) {
    param.sched_priority = schedule.priority;
    // Not SCHED_RESET_ON_FORK: the child's own threads are to inherit it.
    sched_setscheduler(0, SCHED_FIFO, &param);
  }
  int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log < 0 || in < 0) return false;
  dup2(in, 0);
  dup2(log, 1);
  dup2(log, 2);
  return true;
}

}  // namespace

child::child(const std::vector<std::string>& argv, const std::string& logPath,
             childSchedule schedule, const std::vector<std::string>& environment) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (std::string& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  // Copied before the fork: the child only hands the copies to putenv.
  std::vector<std::string> env = environment;
  const pid_t parent = getpid();
  signalsHeld held;
  pid_ = fork();
  if (pid_ == 0) {
    if (!prepareChild(parent, logPath, schedule)) _exit(126);
    for (std::string& e : env) putenv(e.data());
    execvp(args[0], args.data());
    _exit(127);
  }
  if (pid_ > 0) keepPid(pid_);
}

child child::forked(const std::function<int()>& body, const std::string& logPath,
                    childSchedule schedule) {
  child c;
  const pid_t parent = getpid();
  signalsHeld held;
  c.pid_ = fork();
  if (c.pid_ == 0) {
    if (!prepareChild(parent, logPath, schedule)) _exit(126);
    _exit(body());
  }
  if (c.pid_ > 0) keepPid(c.pid_);
  return c;
}

child::~child() { stop(); }

child::child(child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

child& child::operator=(child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

bool child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    forgetPid(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

void child::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!reaped(pid_, kStopGraceMs)) {
    kill(pid_, SIGKILL);
    reaped(pid_, kStopGraceMs);
  }
  forgetPid(pid_);
  pid_ = -1;
}

std::optional<int> child::waitExit(int timeoutMs) {
  if (pid_ <= 0) return std::nullopt;
  for (int waited = 0;; waited += static_cast<int>(kPoll.count())) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      forgetPid(pid_);
      pid_ = -1;
      return status;
    }
    if (waited >= timeoutMs) return std::nullopt;
    std::this_thread::sleep_for(kPoll);
  }
}

void endChildrenOnSignals() {
  struct sigaction act {};
  act.sa_handler = endChildrenAndExit;
  sigemptyset(&act.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &act, nullptr);
}

child busyProcess(const std::string& logPath) {
  return child::forked(
      [] {
        // 4 MiB: more than this machine's caches per core, so the work also takes memory's
        // time, as a compiler's does. Mapped in the child: nothing here needs the heap.
        constexpr size_t kBytes = 4u << 20;
        void* mem = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED) return 1;
        volatile uint64_t* words = static_cast<volatile uint64_t*>(mem);
        constexpr size_t kWords = kBytes / sizeof(uint64_t);
        for (uint64_t round = 0;; ++round) {
          uint64_t sum = 0;
          for (size_t i = 0; i < kWords; i += 8) {
            words[i] = words[i] * 6364136223846793005u + round + i;
            sum += words[i];
          }
          words[round % kWords] = sum;
        }
      },
      logPath, childSchedule::normal());
}

child idleSpinner(const std::string& logPath) {
  return child::forked(
      [] {
        sched_param none{};
        if (sched_setscheduler(0, SCHED_IDLE, &none) != 0) return 1;
        volatile uint64_t n = 0;
        for (;;) n = n + 1;
      },
      logPath, childSchedule::normal());
}

std::vector<child> keepCpusAwake() {
  std::vector<child> spinners;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  for (long i = 0; i < cpus; ++i) spinners.push_back(idleSpinner("/dev/null"));
  return spinners;
}

std::string idleCpusNote(bool awake) {
  return awake ? "idle CPUs: every CPU kept awake by a spinner at SCHED_IDLE, as a board's CPU "
                 "wakes in microseconds"
               : "idle CPUs: left to sleep (no spinners); an idle virtual CPU here may take "
                 "milliseconds to wake";
}

std::optional<std::string> waitForLine(const std::string& path, const std::string& prefix,
                                       int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += static_cast<int>(kPoll.count())) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.compare(0, prefix.size(), prefix) == 0 && !in.eof()) return line;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return std::nullopt;
}

bool waitUdpPortTaken(uint16_t port, int timeoutMs) {
  for (int waited = 0; waited <= timeoutMs; waited += static_cast<int>(kPoll.count())) {
    if (testing::udpPortBound(port)) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

std::vector<uint16_t> freeUdpPorts(int n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  while (static_cast<int>(ports.size()) < n) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(fd);
      continue;
    }
    ports.push_back(ntohs(a.sin6_port));
    fds.push_back(fd);  // held until all are chosen, so none comes twice
  }
  for (int fd : fds) close(fd);
  return ports;
}

int64_t cpuTimeNs(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    int64_t onCpu = 0;
    if (in >> onCpu) total += onCpu;
  }
  closedir(d);
  return total;
}

int64_t cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(in, all)) return -1;
  // The command's name may hold spaces: the fields are counted from the parenthesis that
  // closes it. utime and stime are the 14th and 15th fields, the 12th and 13th after it.
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 1));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;
  int64_t utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return utime + stime;
}

int64_t contextSwitches(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0) {
        total += std::atoll(line.c_str() + 24);
      } else if (line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0) {
        total += std::atoll(line.c_str() + 27);
      }
    }
  }
  closedir(d);
  return total;
}

long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0) return std::atol(line.c_str() + len);
  }
  return -1;
}

scratchDir::scratchDir() {
  char tmpl[] = "/tmp/duskvale-bench-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

scratchDir::~scratchDir() {
  if (path_.empty()) return;
  if (DIR* d = opendir(path_.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlink((path_ + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
  rmdir(path_.c_str());
}

bool onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= all.size();) {
    size_t colon = all.find(':', start);
    if (colon == std::string::npos) colon = all.size();
    std::string candidate = all.substr(start, colon - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace duskvale::bench
