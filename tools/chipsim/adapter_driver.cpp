// libduskvale-adapter-driver.so: the simulated adapter's driver, preloaded into the daemon
// (LD_PRELOAD) by the tests and benches that run it against duskvale-chipsim --adapter.
//
// On a board, the daemon's request for low latency (TIOCSSERIAL with ASYNC_LOW_LATENCY) goes
// to the USB serial driver, which sets the adapter's latency timer to 1 ms. A pseudo-terminal
// has no serial flags (the kernel answers ENOTTY), so here the request would go nowhere. This
// library takes the place of that driver for pseudo-terminals only: it answers TIOCGSERIAL and
// TIOCSSERIAL on a pseudo-terminal's slave with flags of its own, and passes a change of
// ASYNC_LOW_LATENCY on to the simulator as the line "low-latency on" or "low-latency off" on
// the simulator's control FIFO, named by $DUSKVALE_ADAPTER_CONTROL. Without that variable, and
// for every other descriptor and request, it calls the C library's ioctl: a real device never
// meets it, and neither does a daemon that is not started with it.
#include <asm/ioctls.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using ioctlFn = int (*)(int, unsigned long, ...);

// Which terminal: its device number and when it was made. A simulator's adapter that is
// unplugged comes back as a new terminal, often under the same number, and starts without the
// flag, as a replugged adapter does.
struct terminalId {
  dev_t device = 0;
  timespec made{};
  bool operator==(const terminalId& o) const {
    return device == o.device && made.tv_sec == o.made.tv_sec && made.tv_nsec == o.made.tv_nsec;
  }
};

// The flags the simulated driver holds for the one adapter a daemon has. Only the thread that
// opens the port asks, one open at a time; the lock is for form's sake.
std::mutex gMu;
terminalId gTerminal;
int gFlags = 0;

// A pseudo-terminal's slave, or a device number of 0 for any other descriptor.
terminalId ptySlave(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return {};
  const unsigned major = ::major(st.st_rdev);
  if (major < 136 || major > 143) return {};  // UNIX98 pseudo-terminal slaves only
  return terminalId{st.st_rdev, st.st_ctim};
}

void tellSimulator(const char* control, bool on) {
  const int fd = open(control, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  const char* line = on ? "low-latency on\n" : "low-latency off\n";
  ssize_t ignored = write(fd, line, std::strlen(line));  // one write: whole, under PIPE_BUF
  (void)ignored;
  close(fd);
}

int serialFlags(const terminalId& terminal, unsigned long request, serial_struct* s,
                const char* control) {
  if (s == nullptr) {
    errno = EFAULT;
    return -1;
  }
  std::lock_guard<std::mutex> lock(gMu);
  if (!(terminal == gTerminal)) {
    gTerminal = terminal;
    gFlags = 0;
  }
  if (request == TIOCGSERIAL) {
    std::memset(s, 0, sizeof *s);
    s->type = PORT_16550A;
    s->baud_base = 24000000;
    s->flags = gFlags;
    return 0;
  }
  const int before = gFlags;
  gFlags = s->flags;
  if (((before ^ s->flags) & ASYNC_LOW_LATENCY) != 0) {
    tellSimulator(control, (s->flags & ASYNC_LOW_LATENCY) != 0);
  }
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const char* control = std::getenv("DUSKVALE_ADAPTER_CONTROL");
  if (control != nullptr && *control != '\0' && (request == TIOCGSERIAL || request == TIOCSSERIAL)) {
    if (const terminalId terminal = ptySlave(fd); terminal.device != 0) {
      return serialFlags(terminal, request, static_cast<serial_struct*>(arg), control);
    }
  }
  static const auto real = reinterpret_cast<ioctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, request, arg);
}
