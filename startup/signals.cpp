#include "startup/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace duskvale {

void prepareProcess() {
  // open() takes the lowest free number: each open lands on the next closed one of 0, 1 and 2,
  // until one lands above them and is given back. Inherited on purpose (no O_CLOEXEC): these
  // are the standard descriptors.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > STDERR_FILENO) {
      ::close(fd);
      break;
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  const sigset_t supervised = supervisedSignals();
  pthread_sigmask(SIG_BLOCK, &supervised, nullptr);
}

sigset_t supervisedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

}  // namespace duskvale
