// Low latency on the adapters users own. A USB serial adapter of the common kind holds the
// chip's answers until 62 bytes have gathered or its latency timer (16 ms on current kernels)
// has run out; asked for low latency (ASYNC_LOW_LATENCY, a flag an unprivileged process may
// change) its driver sets the timer to 1 ms. Every open of the port, the first and every
// reopen, asks; then, where the adapter shows its timer in sysfs, the timer is read back and
// a timer still above kMaxLatencyTimerMs is said on the console with the fix. A port without a
// timer (a board's UART, a pseudo-terminal) stays quiet, and nothing here ever fails an open.
//
// The daemon does not put the flag back when it closes the port: see docs/duskvale.8.
//
// Threads: `lower` may be called from any thread (the start-up thread opens, the reader
// reopens); `mu_` guards what was last said. The flags seam given is not owned.
#pragma once

#include <linux/serial.h>

#include <string>

#include "settings/mutex.h"

namespace duskvale {

// The driver's serial flags of an open tty (TIOCGSERIAL / TIOCSSERIAL): the one place where
// the request meets the kernel, so that tests can record it and answer as a driver would.
class serialFlags {
 public:
  virtual ~serialFlags() = default;
  // 0, or the errno of the failure (ENOTTY for a tty without serial flags: a pseudo-terminal).
  virtual int get(int fd, serial_struct& flags) = 0;
  virtual int set(int fd, const serial_struct& flags) = 0;
};

// The kernel's: plain ioctls. Lives as long as the process.
serialFlags& kernelSerialFlags();

class portLatency {
 public:
  // `sysfsRoot` is where sysfs is mounted ("/sys"); tests give a tree of their own.
  explicit portLatency(serialFlags& flags, std::string sysfsRoot = "/sys")
      : flags_(flags), sysfsRoot_(std::move(sysfsRoot)) {}
  portLatency(const portLatency&) = delete;
  portLatency& operator=(const portLatency&) = delete;

  // Asks the driver of the open tty `fd` (opened as `device`) for low latency and reads the
  // adapter's timer back. Prints at most one console line, each starting "Serial adapter":
  // a timer still too high (with the refusal's text when the driver refused), an attribute
  // that cannot be read, or a refusal on a port that shows no timer. A line is not said again
  // on the next open while nothing has changed, so an adapter that comes and goes does not
  // fill the console.
  void lower(int fd, const std::string& device) EXCLUDES(mu_);

  // The real flags and /sys: what the daemon's opens use.
  static portLatency& process();

 private:
  // The errno of the request, 0 when it was made (or was there already).
  int request(int fd);
  void say(const std::string& line) EXCLUDES(mu_);

  serialFlags& flags_;
  const std::string sysfsRoot_;
  mutex mu_;
  std::string lastSaid_ GUARDED_BY(mu_);  // empty after an open that needed no word
};

}  // namespace duskvale
