// duskvale-chipsim: the chip simulator program. It plays the chip on the master side of a
// pseudo-terminal; the daemon opens the slave side as its serial port. See --help.
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/chipsim/serve.h"

namespace {

using namespace duskvale::chipsim;

// The link to remove when a signal ends the simulator; set before handlers run, and by the
// receiving loop while a gone device has none.
char gLinkPath[PATH_MAX] = {};
// The control FIFO to remove when the simulator ends, when it made it; set once before
// handlers run.
char gControlPath[PATH_MAX] = {};

}  // namespace

namespace duskvale::chipsim {

void endProgram() {
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  if (gControlPath[0] != '\0') unlink(gControlPath);
  _exit(0);
}

void fail(const std::string& what, int errnum) {
  std::string line = "duskvale-chipsim: " + what;
  if (errnum != 0) line += std::string(": ") + std::strerror(errnum);
  line += "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
  if (gControlPath[0] != '\0') unlink(gControlPath);
  _exit(1);
}

// Raw 8N1 at 921600 without flow control, on either side of the pair: no byte of a packet
// may be mapped, echoed or taken as a control character.
static void makeRaw(int fd) {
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

void dropLink() {
  if (gLinkPath[0] != '\0') unlink(gLinkPath);
}

terminalPair openTerminal() {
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
  return terminalPair{master, slave, name};
}

int openControl(const std::string& path) {
  if (path.size() >= sizeof gControlPath) fail("control path too long", 0);
  if (mkfifo(path.c_str(), 0600) == 0) {
    std::memcpy(gControlPath, path.c_str(), path.size() + 1);
  } else if (errno != EEXIST) {
    fail("mkfifo " + path, errno);
  }
  // Read and write: the FIFO never reads as ended when a writer closes it, and opening it does
  // not wait for a writer.
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("open " + path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) fail(path + " is not a FIFO", 0);
  return fd;
}

}  // namespace duskvale::chipsim

namespace {

// The signals the simulator acts on are blocked in every thread from the start (threads
// inherit the mask) and taken one at a time by serve()'s signal thread with sigwaitinfo: no
// handler runs at an arbitrary point of another thread. (Under ThreadSanitizer, which defers
// a handler until the thread passes one of its interceptors, a SIGTERM could be taken and then
// never acted on while both threads slept.) One that comes before that thread runs waits.
void installSignals() {
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : kTakenSignals) sigaddset(&taken, sig);
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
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

  terminalPair term = openTerminal();
  if (!opt.link.empty()) keepLink(opt.link, term.slavePath);
  const int control = opt.control.empty() ? -1 : openControl(opt.control);

  std::printf("%s\n", term.slavePath.c_str());
  std::fflush(stdout);
  serve(std::move(term), control, opt);
}
