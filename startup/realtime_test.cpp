#include "startup/realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace duskvale {
namespace {

pid_t threadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// "RR|reset 20", "other 0": the policy of thread `tid` as the kernel holds it.
std::string policyOf(pid_t tid) {
  const int policy = sched_getscheduler(tid);
  sched_param param{};
  sched_getparam(tid, &param);
  std::string text = (policy & ~SCHED_RESET_ON_FORK) == SCHED_RR      ? "RR"
                     : (policy & ~SCHED_RESET_ON_FORK) == SCHED_OTHER ? "other"
                                                                      : std::to_string(policy);
  if ((policy & SCHED_RESET_ON_FORK) != 0) text += "|reset";
  return text + " " + std::to_string(param.sched_priority);
}

// Runs `body` in a child process and returns what it returned, so that a test may take away
// the child's privileges without touching its own.
std::string inChild(const std::function<std::string()>& body) {
  return testing::outputOfChild(body).value_or("the child failed");
}

constexpr const char* kCannotRaise = "cannot raise the limit";

// Leaves the child as an unprivileged user (no CAP_SYS_NICE, no CAP_IPC_LOCK) whose limit of
// `resource` is the one given: limits set before the user changes stay with the process. Empty
// when done, else why not (a container without CAP_SYS_RESOURCE cannot raise a hard limit).
std::string becomeUnprivileged(int resource, rlim_t limit) {
  const rlimit r{limit, limit};
  if (setrlimit(resource, &r) != 0) return kCannotRaise;
  if (setgid(65534) != 0 || setuid(65534) != 0) return "cannot drop privileges";
  return "";
}

class RealtimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: real-time priorities and limits";
  }
};

// The thread that enters is the only one changed; a thread it starts begins at normal
// priority; priorities outside the policy's range are refused with the system's words.
TEST_F(RealtimeTest, EnteringChangesTheCallingThreadOnlyAndNotWhatItStarts) {
  struct {
    int priority;
    std::string entered;  // empty: refused
    std::string error;
  } cases[] = {
      {20, "RR|reset 20", ""},
      {1, "RR|reset 1", ""},
      {49, "RR|reset 49", ""},
      {0, "", "SCHED_RR 0: invalid argument"},
      {100, "", "SCHED_RR 100: invalid argument"},
  };
  for (const auto& c : cases) {
    std::string self, child, error;
    std::thread t([&] {
      if (failure f = enterRealtime(c.priority)) error = f->text;
      self = policyOf(threadId());
      std::thread([&] { child = policyOf(threadId()); }).join();
    });
    t.join();
    EXPECT_EQ(error, c.error) << c.priority;
    EXPECT_EQ(self, c.entered.empty() ? "other 0" : c.entered) << c.priority;
    EXPECT_EQ(child, "other 0") << c.priority;
  }
  EXPECT_EQ(policyOf(threadId()), "other 0");
}

// The probe asks on a throwaway thread, so the caller stays as it was; without
// CAP_SYS_NICE the real-time limit decides, as the service's LimitRTPRIO does.
TEST_F(RealtimeTest, PermissionFollowsTheRealtimeLimitWithoutTheCapability) {
  EXPECT_EQ(realtimePermitted(20), std::nullopt);
  EXPECT_EQ(policyOf(threadId()), "other 0");

  struct {
    rlim_t limit;
    std::string want;
  } cases[] = {
      {0, "SCHED_RR 20: operation not permitted"},
      {19, "SCHED_RR 20: operation not permitted"},
      {20, "permitted"},
  };
  for (const auto& c : cases) {
    const std::string got = inChild([&] {
      if (std::string why = becomeUnprivileged(RLIMIT_RTPRIO, c.limit); !why.empty()) return why;
      const failure f = realtimePermitted(20);
      return f ? f->text : std::string("permitted");
    });
    if (got == kCannotRaise) {
      std::printf("[ skipped  ] real-time limit %d: this machine's hard limit is lower\n",
                  static_cast<int>(c.limit));
      continue;
    }
    EXPECT_EQ(got, c.want) << "limit " << c.limit;
  }
}

long lockedKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmLck:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

TEST_F(RealtimeTest, MemoryIsLockedWherePermittedAndTheRefusalNamesTheLimitNeeded) {
  // Each in a child, so that this process's memory is left as it was.
  EXPECT_EQ(inChild([] {
              const failure f = lockMemory();
              return f ? f->text : "locked " + std::to_string(lockedKiB() > 0);
            }),
            "locked 1");

  // Without CAP_IPC_LOCK the whole address space must fit under the limit.
  const std::string refused = inChild([] {
    if (std::string why = becomeUnprivileged(RLIMIT_MEMLOCK, 64 * 1024); !why.empty()) return why;
    const failure f = lockMemory();
    if (!f) return std::string("locked");
    const long mib = (mappedKiB() + 1023) / 1024;
    const std::string want =
        "cannot allocate memory; grant CAP_IPC_LOCK, or an RLIMIT_MEMLOCK of at least " +
        std::to_string(mib) + " MiB, the address space mapped: LimitMEMLOCK=" +
        std::to_string(mib) + "M in the service's unit, or for user radio, the line \"radio - " +
        "memlock " + std::to_string(mib * 1024) +
        "\" in a file below /etc/security/limits.d/ (then log in again)";
    const std::string got = memoryNotLockedDetails(*f, "radio");
    return got == want ? std::string("as expected") : got + "\n  wanted: " + want;
  });
  EXPECT_EQ(refused, "as expected");
}

TEST(RealtimeTextTest, TheRefusalNamesWhatGrantsThePriority) {
  // What works for an ordinary user: a limits file, not "ulimit -r", which cannot go above the
  // hard limit of 0.
  EXPECT_EQ(realtimeRefusedDetails(35, error{"SCHED_RR 35: operation not permitted"}, "radio"),
            "SCHED_RR 35: operation not permitted; grant CAP_SYS_NICE, or an RLIMIT_RTPRIO of at "
            "least 35: LimitRTPRIO=35 in the service's unit, or for user radio, the line \"radio "
            "- rtprio 35\" in a file below /etc/security/limits.d/ (then log in again)");
  // Without a user given, the one the process runs as.
  EXPECT_NE(realtimeRefusedDetails(35, error{"x"}).find("for user " + effectiveUserName() + ","),
            std::string::npos);
}

// Each packet thread that asks is kept on one CPU, the same for all of them: the last the
// process may run on. The thread that asks nothing stays where it was.
TEST(PacketCpuTest, EveryPacketThreadIsKeptOnTheSameLastCpu) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int last = CPU_SETSIZE - 1;
  while (last >= 0 && !CPU_ISSET(last, &allowed)) --last;
  ASSERT_GE(last, 0);
  cpu_set_t got[2];
  for (cpu_set_t& g : got) {
    std::thread t([&g] {
      const failure f = keepOnPacketCpu();
      EXPECT_FALSE(f) << f->text;
      CPU_ZERO(&g);
      pthread_getaffinity_np(pthread_self(), sizeof g, &g);
    });
    t.join();
  }
  for (const cpu_set_t& g : got) {
    EXPECT_EQ(CPU_COUNT(&g), 1);
    EXPECT_TRUE(CPU_ISSET(last, &g));
  }
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_TRUE(CPU_EQUAL(&mine, &allowed));
}

// What keeps a runaway real-time thread from freezing the board: the kernel's real-time
// throttling leaves ordinary tasks a share of every CPU (sched_rt_runtime_us of
// sched_rt_period_us). A child spins at a real-time priority on this thread's CPU until this
// thread, at normal priority, has run on that CPU while it spun. Without the throttling this
// thread would never run again and the child would give up after its deadline.
TEST_F(RealtimeTest, ARunawayRealtimeThreadLeavesNormalThreadsTheirShareOfItsCpu) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &before)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);

  struct shared {
    std::atomic<int> spinning{0};
    std::atomic<int> normalRan{0};
  };
  void* mem =
      mmap(nullptr, sizeof(shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* s = new (mem) shared;

  const pid_t pid = fork();
  if (pid == 0) {
    sched_param p{};
    p.sched_priority = 20;
    if (sched_setscheduler(0, SCHED_FIFO, &p) != 0) _exit(3);
    s->spinning.store(1);
    // Gives up on its own after a generous deadline, so a kernel without throttling costs the
    // test a failure, not the machine.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (s->normalRan.load() == 0 && std::chrono::steady_clock::now() < until) {
    }
    _exit(s->normalRan.load() == 1 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s->spinning.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only running on the child's CPU, beside it, gets here once it spins.
  if (s->spinning.load() == 1) s->normalRan.store(1);
  int status = 0;
  waitpid(pid, &status, 0);
  sched_setaffinity(0, sizeof before, &before);
  munmap(mem, sizeof(shared));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: this thread never ran beside the spinning one; "
                                       "3: the child could not take the real-time policy";
}

}  // namespace
}  // namespace duskvale
