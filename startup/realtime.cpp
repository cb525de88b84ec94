#include "startup/realtime.h"

#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace duskvale {

namespace {

failure setRoundRobin(int priority, int flags) {
  sched_param param{};
  param.sched_priority = priority;
  // Linux schedules threads one by one: this changes the calling thread only.
  const int e = pthread_setschedparam(pthread_self(), SCHED_RR | flags, &param);
  if (e == 0) return std::nullopt;
  return error{"SCHED_RR " + std::to_string(priority) + ": " + osErrorText(e)};
}

}  // namespace

failure enterRealtime(int priority) {
  return setRoundRobin(priority, SCHED_RESET_ON_FORK);
}

failure keepOnPacketCpu() {
  // Chosen once, by the first packet thread, from the process's set: every one takes the same.
  static const int cpu = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return -1;
    for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
      if (CPU_ISSET(c, &allowed)) return c;
    }
    return -1;
  }();
  if (cpu < 0) return error{"no CPU to keep the packet threads on"};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const int e = pthread_setaffinity_np(pthread_self(), sizeof one, &one);
  if (e == 0) return std::nullopt;
  return error{"CPU " + std::to_string(cpu) + ": " + osErrorText(e)};
}

failure realtimePermitted(int priority) {
  failure outcome;
  std::thread probe([&outcome, priority] { outcome = setRoundRobin(priority, 0); });
  probe.join();
  return outcome;
}

failure lockMemory() {
  // The system call itself rather than the C library's wrapper: the sanitizers' builds replace
  // the wrapper with one that does nothing, and the tests that run in them must see the lock.
  if (syscall(SYS_mlockall, MCL_CURRENT | MCL_ONFAULT) == 0) return std::nullopt;
  return error{osErrorText(errno)};
}

long mappedKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmSize:", 7) == 0) {
      kib = std::strtol(line + 7, nullptr, 10);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

std::string effectiveUserName() {
  const uid_t uid = geteuid();
  passwd entry{};
  passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(uid, &entry, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

namespace {

// Where an ordinary user is given a limit: "for user U, the line "U - ITEM VALUE" in a file
// below /etc/security/limits.d/ (then log in again)".
std::string limitsLine(const std::string& user, const char* item, const std::string& value) {
  const std::string who = user.empty() ? effectiveUserName() : user;
  return "for user " + who + ", the line \"" + who + " - " + item + " " + value +
         "\" in a file below /etc/security/limits.d/ (then log in again)";
}

}  // namespace

std::string realtimeRefusedDetails(int priority, const error& why, const std::string& user) {
  const std::string n = std::to_string(priority);
  return why.text + "; grant CAP_SYS_NICE, or an RLIMIT_RTPRIO of at least " + n +
         ": LimitRTPRIO=" + n + " in the service's unit, or " + limitsLine(user, "rtprio", n);
}

std::string memoryNotLockedDetails(const error& why, const std::string& user) {
  const long kib = mappedKiB();
  if (kib <= 0) {
    return why.text +
           "; grant CAP_IPC_LOCK, or a larger RLIMIT_MEMLOCK: LimitMEMLOCK= in the service's "
           "unit, or " + limitsLine(user, "memlock", "<KiB>");
  }
  const long mib = (kib + 1023) / 1024;
  return why.text + "; grant CAP_IPC_LOCK, or an RLIMIT_MEMLOCK of at least " +
         std::to_string(mib) + " MiB, the address space mapped: LimitMEMLOCK=" +
         std::to_string(mib) + "M in the service's unit, or " +
         limitsLine(user, "memlock", std::to_string(mib * 1024));
}

}  // namespace duskvale
