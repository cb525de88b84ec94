#include "device/port_latency.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "debuglog/console.h"
#include "settings/adapter_latency.h"
#include "settings/error.h"

namespace duskvale {

namespace {

class kernelFlags final : public serialFlags {
 public:
  int get(int fd, serial_struct& flags) override {
    return ::ioctl(fd, TIOCGSERIAL, &flags) == 0 ? 0 : errno;
  }
  int set(int fd, const serial_struct& flags) override {
    return ::ioctl(fd, TIOCSSERIAL, &flags) == 0 ? 0 : errno;
  }
};

}  // namespace

serialFlags& kernelSerialFlags() {
  static kernelFlags flags;  // never destroyed before the last open: no state
  return flags;
}

portLatency& portLatency::process() {
  static portLatency latency(kernelSerialFlags());
  return latency;
}

int portLatency::request(int fd) {
  serial_struct s{};
  if (int err = flags_.get(fd, s)) return err;
  if ((s.flags & ASYNC_LOW_LATENCY) != 0) return 0;  // asked already (an earlier open, udev)
  s.flags |= ASYNC_LOW_LATENCY;
  return flags_.set(fd, s);
}

void portLatency::lower(int fd, const std::string& device) {
  const int refused = request(fd);
  struct stat st {};
  adapterLatency timer;
  if (::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)) timer = readAdapterLatency(sysfsRoot_, st.st_rdev);
  const std::string why = refused != 0 ? osErrorText(refused) : std::string();
  switch (timer.what) {
    case adapterLatency::kind::timer:
      if (timer.ms <= kMaxLatencyTimerMs) {
        say({});
        return;
      }
      say("Serial adapter holds answers: " + device + " " + latencyAdvice(timer) +
          (refused != 0 ? " (its driver refused low latency: " + why + ")" : ""));
      return;
    case adapterLatency::kind::unreadable:
      say("Serial adapter latency timer unreadable: " + timer.attribute + ": " + timer.why);
      return;
    case adapterLatency::kind::none:
      break;
  }
  // No timer to show the effect: a port without serial flags (a pseudo-terminal) is normal; a
  // driver that has them and refuses is worth a word, since low latency may matter there too.
  if (refused != 0 && refused != ENOTTY && refused != EINVAL) {
    say("Serial adapter refused low latency: " + device + ": " + why);
  } else {
    say({});
  }
}

void portLatency::say(const std::string& line) {
  {
    mutexLock lock(mu_);
    if (line == lastSaid_) return;
    lastSaid_ = line;
  }
  if (!line.empty()) consoleLine(line);
}

}  // namespace duskvale
