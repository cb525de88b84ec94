// Linked into every executable of the ARM test build (make test-armhf), never into a release.
//
// qemu-user translates the termios of an emulated program to the host's through a table that
// ends at 460800 baud (QEMU 7.2): a B921600 request reaches the kernel as B0, and reading the
// settings back yields speed 0. The chip's line runs at 921600, so every test of the serial
// port would fail under the emulator although the code is right on the board. These two
// functions stand in front of the C library's: they hand the emulator 460800 where the program
// asked for 921600 and give 921600 back where the kernel holds 460800. Every emulated
// executable of the test build carries them, so the daemon, the chip simulator and the tests
// all agree. (A request for 460800 itself comes back as B0; nothing here uses it.)
#include <dlfcn.h>
#include <termios.h>

namespace {

speed_t toHost(speed_t s) { return s == B921600 ? B460800 : s == B460800 ? B921600 : s; }
speed_t toProgram(speed_t s) { return s == B460800 ? B921600 : s; }

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios* t) {
  static auto next = real<int (*)(int, int, const struct termios*)>("tcsetattr");
  struct termios host = *t;
  cfsetispeed(&host, toHost(cfgetispeed(t)));
  cfsetospeed(&host, toHost(cfgetospeed(t)));
  return next(fd, action, &host);
}

extern "C" int tcgetattr(int fd, struct termios* t) {
  static auto next = real<int (*)(int, struct termios*)>("tcgetattr");
  int rc = next(fd, t);
  if (rc == 0) {
    cfsetispeed(t, toProgram(cfgetispeed(t)));
    cfsetospeed(t, toProgram(cfgetospeed(t)));
  }
  return rc;
}
