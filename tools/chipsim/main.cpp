// duskvale-chipsim: the chip simulator program. It plays the chip on the master side of a
// pseudo-terminal; the daemon opens the slave side as its serial port. See --help.
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/chipsim/serve.h"

namespace {

using namespace duskvale::chipsim;

// The link to remove when a signal ends the simulator; set once before handlers run.
char gLinkPath[PATH_MAX] = {};

void stopOnSignal(int) {
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  _exit(0);
}

}  // namespace

namespace duskvale::chipsim {

void fail(const std::string& what, int errnum) {
  std::string line = "duskvale-chipsim: " + what;
  if (errnum != 0) line += std::string(": ") + std::strerror(errnum);
  line += "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  _exit(1);
}

}  // namespace duskvale::chipsim

namespace {

// Raw 8N1 at 921600 without flow control, on either side of the pair: no byte of a packet
// may be mapped, echoed or taken as a control character.
void makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) fail("tcgetattr", errno);
  cfmakeraw(&t);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B921600);
  cfsetospeed(&t, B921600);
  if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr", errno);
}

// Points `link` at `target`, replacing whatever is there in one step.
void keepLink(const std::string& link, const std::string& target) {
  if (link.size() >= sizeof gLinkPath) fail("link path too long", 0);
  std::string tmp = link + ".tmp." + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0) fail("symlink " + tmp, errno);
  // Known to the signal handler before it exists, so no moment leaves it behind.
  std::memcpy(gLinkPath, link.c_str(), link.size() + 1);
  if (rename(tmp.c_str(), link.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    gLinkPath[0] = '\0';  // the old link, if any, is not ours to remove
    fail("rename to " + link, e);
  }
}

void installSignals() {
  struct sigaction sa{};
  sa.sa_handler = stopOnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  options opt;
  std::string err;
  if (!parseArgs(argc, argv, opt, err)) {
    std::fprintf(stderr, "duskvale-chipsim: %s\n\n%s", err.c_str(), helpText());
    return 2;
  }
  if (opt.help) {
    std::fputs(helpText(), stdout);
    return 0;
  }
  installSignals();
  // Paced, the simulator wakes at each packet's wire time both ways; the default timer slack
  // (50 us) would add up to that much to every wake-up.
  if (opt.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  int master = -1, slave = -1;
  char name[PATH_MAX] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) fail("openpty", errno);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // The slave stays open: with no slave descriptor the master's reads fail with EIO whenever
  // the daemon has the port closed. It is never read, so it takes no bytes away. (A chip that
  // is deaf until the port is reopened lets go of it for a while; see serve.cpp.)
  makeRaw(master);
  makeRaw(slave);
  if (!opt.link.empty()) keepLink(opt.link, name);

  std::printf("%s\n", name);
  std::fflush(stdout);
  serve(terminalPair{master, slave, name}, opt);
}
