#include "bench/realtime.h"

#include <dirent.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace duskvale::bench {

bool realTimePermitted(int priority, std::string& why) {
  int err = 0;
  // A thread of its own, so that the main thread (which forks the daemon) never changes.
  std::thread probe([&] {
    sched_param p{};
    p.sched_priority = priority;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) != 0) err = errno;
  });
  probe.join();
  if (err == 0) return true;
  why = std::string("SCHED_FIFO ") + std::to_string(priority) + " refused (" + std::strerror(err) +
        "): run as root, or grant CAP_SYS_NICE or an RLIMIT_RTPRIO of at least " +
        std::to_string(priority);
  return false;
}

bool enterRealTime(int priority) {
  if (priority <= 0) return true;
  sched_param p{};
  p.sched_priority = priority;
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p) == 0;
}

threadPolicies policiesOf(pid_t pid) {
  threadPolicies out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/stat");
    std::string all;
    if (!std::getline(in, all)) continue;
    // Fields are counted from the parenthesis that closes the command's name: rt_priority and
    // policy are the 40th and 41st fields of the line, the 38th and 39th after it.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 1));
    std::string skip;
    for (int i = 0; i < 37; ++i) rest >> skip;
    int rtPriority = 0, policy = 0;
    if (!(rest >> rtPriority >> policy)) continue;
    ++out.all;
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
      ++out.realTime;
      if (rtPriority > out.highest) out.highest = rtPriority;
    }
  }
  closedir(d);
  return out;
}

std::string describe(const threadPolicies& p) {
  if (p.all == 0) return "-";
  if (p.realTime == 0) return "none of " + std::to_string(p.all);
  return std::to_string(p.realTime) + " of " + std::to_string(p.all) + ", up to " +
         std::to_string(p.highest);
}

}  // namespace duskvale::bench
