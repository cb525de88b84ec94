// The real daemon's threads as the kernel schedules them: the four that carry packets at the
// configured real-time priority with the memory locked, every other one at normal priority;
// and, where the system refuses the priority, a daemon that starts and serves all the same and
// says so once, as its -check does.
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const std::vector<std::string> kPacketThreads = {"serial reader", "udpServer1", "udpServer2",
                                                 "udpServer3"};

// "RR|reset 20", "other 0": how the kernel schedules thread `tid`.
std::string policyOf(pid_t tid) {
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  sched_getparam(tid, &param);
  const int base = policy & ~SCHED_RESET_ON_FORK;
  std::string text = base == SCHED_RR      ? "RR"
                     : base == SCHED_FIFO  ? "FIFO"
                     : base == SCHED_OTHER ? "other"
                                           : std::to_string(policy);
  if ((policy & SCHED_RESET_ON_FORK) != 0) text += "|reset";
  return text + " " + std::to_string(param.sched_priority);
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Each thread of `pid` by its name (a "+" added for each earlier thread of the same name), with
// what `of` tells of it from the thread's id and its directory under /proc/<pid>/task.
template <typename F>
std::map<std::string, std::string> eachThread(pid_t pid, F of) {
  std::map<std::string, std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string taskDir = dir + "/" + e->d_name;
    std::string name = fileText(taskDir + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    while (out.count(name) != 0) name += "+";
    out[name] = of(std::stoi(e->d_name), taskDir);
  }
  closedir(d);
  return out;
}

// Each thread of `pid` by its name, with its policy.
std::map<std::string, std::string> threadPolicies(pid_t pid) {
  return eachThread(pid, [](pid_t tid, const std::string&) { return policyOf(tid); });
}

// The CPUs a thread may run on, as the kernel lists them ("0-1", "1"), from a status file.
std::string cpusAllowed(const std::string& statusPath) {
  const std::string status = fileText(statusPath);
  const std::string key = "Cpus_allowed_list:";
  const size_t at = status.find(key);
  if (at == std::string::npos) return "";
  const size_t from = status.find_first_not_of(" \t", at + key.size());
  return status.substr(from, status.find('\n', from) - from);
}

// Each thread of `pid` by its name, as threadPolicies names them, with the CPUs it may run on.
std::map<std::string, std::string> threadCpus(pid_t pid) {
  return eachThread(pid, [](pid_t, const std::string& taskDir) {
    return cpusAllowed(taskDir + "/status");
  });
}

// VmLck of `pid`, in KiB; -1 when it cannot be read. A read of the status file has once been
// seen to end just after "VmLck:", so an unreadable value is read again a few times.
long lockedKiB(pid_t pid) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string status = fileText("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmLck:");
    if (at == std::string::npos) continue;
    char* end = nullptr;
    const long kib = std::strtol(status.c_str() + at + 6, &end, 10);
    if (end != status.c_str() + at + 6) return kib;
  }
  return -1;
}

bool packetThreadsNamed(pid_t pid) {
  const auto threads = threadPolicies(pid);
  return std::all_of(kPacketThreads.begin(), kPacketThreads.end(),
                     [&](const std::string& n) { return threads.count(n) != 0; });
}

class realtimeTest : public ::testing::Test {
 protected:
  // The rate a host sets is answered by the daemon and becomes a channel initialisation for the
  // chip; the chip's product ID is printed: the ways from a host and from the chip both work.
  static void expectServing(daemonOnChip& d) {
    udpPeer host;
    host.sendTo(d.ports[1], {0x61, 0x00, 0x01, 0x00, 0x0A});
    EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
    EXPECT_EQ(nextHostPacket(d.chip).size(), 37u);
    d.chip.send({0x61, 0x00, 0x0B, 0x00, 0x30, 'A', 'M', 'B', 'E', '3', '0', '0', '3', 'F', 0x00});
  }

  // Waits (generously) until the packet threads have named themselves and, when `locked`, the
  // memory lock that follows them has been taken.
  static void waitSettled(pid_t pid, bool locked) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           !(packetThreadsNamed(pid) && (!locked || lockedKiB(pid) > 0))) {
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST_F(realtimeTest, PacketThreadsRunAtTheConfiguredPriorityAndTheRestAtNormal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: real-time priorities";
  struct {
    const char* name;
    std::string extra;
    std::string packetPolicy;
    bool locked;
    bool oneCpu;  // the packet threads share the last CPU the daemon may run on
  } cases[] = {
      {"default", "", "RR|reset 20", true, true},
      {"a priority of the operator's", "[DUSKVALE]\nrtpriority = 35\n", "RR|reset 35", true, true},
      {"off", "[DUSKVALE]\nrtpriority = 0\n", "other 0", false, false},
  };
  // The daemon may run where this test may.
  const std::string allCpus = cpusAllowed("/proc/self/status");
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int last = CPU_SETSIZE - 1;
  while (last > 0 && !CPU_ISSET(last, &allowed)) --last;
  const std::string lastCpu = std::to_string(last);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemonOnChip d;
    d.start(c.extra);
    const pid_t pid = d.daemon->pid();
    waitSettled(pid, c.locked);
    const auto threads = threadPolicies(pid);
    int others = 0;
    for (const auto& [name, policy] : threads) {
      const bool packet =
          std::find(kPacketThreads.begin(), kPacketThreads.end(), name) != kPacketThreads.end();
      EXPECT_EQ(policy, packet ? c.packetPolicy : "other 0") << name;
      others += packet ? 0 : 1;
    }
    EXPECT_EQ(threads.size() - others, kPacketThreads.size());
    EXPECT_GE(others, 2) << "the start-up and console threads";  // and the log's, with debug on
    for (const auto& [name, cpus] : threadCpus(pid)) {
      const bool packet =
          std::find(kPacketThreads.begin(), kPacketThreads.end(), name) != kPacketThreads.end();
      EXPECT_EQ(cpus, packet && c.oneCpu ? lastCpu : allCpus) << name;
    }
    if (c.locked) {
      EXPECT_GT(lockedKiB(pid), 0);
    } else {
      EXPECT_EQ(lockedKiB(pid), 0);
    }
    expectServing(d);
    EXPECT_EQ(d.daemon->readLine(), "Product ID: AMBE3003F");
  }
}

// The daemon as a service without the grant would run it: no CAP_SYS_NICE and a real-time limit
// of 0 (root's capabilities dropped, so that it can still open the test's pseudo-terminal).
std::vector<std::string> unprivileged(const std::vector<std::string>& daemonArgs) {
  std::vector<std::string> args = {"--rtprio=0",
                                   "--",
                                   "/usr/bin/setpriv",
                                   "--inh-caps=-all",
                                   "--ambient-caps=-all",
                                   "--bounding-set=-all",
                                   "--",
                                   builtExecutable("duskvale")};
  args.insert(args.end(), daemonArgs.begin(), daemonArgs.end());
  return args;
}

// The daemon runs as this test's user, without its capabilities.
const std::string kRefusedLine =
    "Real-time priority not permitted; the packet path runs at normal priority: SCHED_RR 20: "
    "operation not permitted; grant CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least 20: "
    "LimitRTPRIO=20 in the service's unit, or for user " + std::string(getpwuid(geteuid())->pw_name) +
    ", the line \"" + std::string(getpwuid(geteuid())->pw_name) +
    " - rtprio 20\" in a file below /etc/security/limits.d/ (then log in again)";

TEST_F(realtimeTest, WithoutPermissionItStartsServesAndSaysSoOnce) {
  if (underEmulation()) GTEST_SKIP() << "the wrappers are programs of the build machine";
  if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs prlimit and setpriv (util-linux)";
  }
  daemonOnChip d;
  d.ports = freePorts(3);
  const std::string config = d.dir.write("config.ini", daemonConfig(d.chip.slavePath(), d.ports));
  d.daemon = std::make_unique<process>("/usr/bin/prlimit", unprivileged({"-config", config}));
  ASSERT_EQ(d.chip.receive(discoveryBytes().size()), discoveryBytes());
  for (uint16_t p : d.ports) ASSERT_TRUE(waitTaken(p)) << "port " << p;
  waitSettled(d.daemon->pid(), false);
  for (const auto& [name, policy] : threadPolicies(d.daemon->pid())) {
    EXPECT_EQ(policy, "other 0") << name;
  }
  EXPECT_EQ(lockedKiB(d.daemon->pid()), 0);
  expectServing(d);
  // Everything it printed up to the chip's product ID: the refusal, once, and nothing else.
  std::vector<std::string> lines;
  while (auto line = d.daemon->readLine()) {
    if (*line == "Product ID: AMBE3003F") break;
    lines.push_back(*line);
  }
  EXPECT_EQ(lines, std::vector<std::string>{kRefusedLine});

  process check("/usr/bin/prlimit", unprivileged({"-check", config}));
  EXPECT_EQ(check.wait(), 0);
  const std::string out = check.allStdout();
  EXPECT_NE(out.find("\n" + kRefusedLine + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("DUSKVALE.rtpriority = 20 (SCHED_RR)\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace duskvale::testing
