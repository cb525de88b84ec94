#include "settings/adapter_latency.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "settings/error.h"

namespace duskvale {

namespace {

// An attribute is one short line; anything longer is no timer value.
constexpr size_t kAttributeBytes = 64;

// The name of the tty that <root>/dev/char/<major>:<minor> links to ("ttyUSB0"), or empty when
// sysfs has no such entry (a pseudo-terminal, a device that has gone).
std::string ttyName(const std::string& root, dev_t rdev) {
  const std::string link = root + "/dev/char/" + std::to_string(::major(rdev)) + ":" +
                           std::to_string(::minor(rdev));
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  const std::string_view t(target, static_cast<size_t>(n));
  // Only a terminal's entry: ".../tty/ttyUSB0".
  const size_t slash = t.rfind('/');
  if (slash == std::string_view::npos || t.substr(0, slash).find("/tty") == std::string_view::npos) {
    return {};
  }
  return std::string(t.substr(slash + 1));
}

// The attribute's text, or the errno of the failure; ENOENT when it is not there.
int readAttribute(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  char buf[kAttributeBytes + 1];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  const int err = n < 0 ? errno : 0;
  ::close(fd);
  if (err != 0) return err;
  text.assign(buf, static_cast<size_t>(n));
  return 0;
}

// "16\n" -> 16; false for anything but a number of milliseconds and a newline.
bool parseMs(std::string_view text, int& ms) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty() || text.size() > 3) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  return ec == std::errc() && end == text.data() + text.size() && ms >= 0;
}

std::string shownText(std::string_view raw) {
  std::string out;
  for (char c : raw.substr(0, kAttributeBytes)) {
    const auto b = static_cast<unsigned char>(c);
    out += (b >= 0x20 && b < 0x7F) ? c : '?';
  }
  return out;
}

}  // namespace

adapterLatency readAdapterLatency(const std::string& sysfsRoot, dev_t rdev) {
  adapterLatency out;
  const std::string name = ttyName(sysfsRoot, rdev);
  if (name.empty()) return out;
  out.attribute = sysfsRoot + "/class/tty/" + name + "/device/latency_timer";
  // Read through the number's own entry: a port renamed meanwhile still names this device.
  const std::string byNumber = sysfsRoot + "/dev/char/" + std::to_string(::major(rdev)) + ":" +
                               std::to_string(::minor(rdev)) + "/device/latency_timer";
  std::string text;
  const int err = readAttribute(byNumber, text);
  if (err == ENOENT || err == ENOTDIR) {
    out.attribute.clear();  // no timer, or the device went away between the two looks
    return out;
  }
  if (err != 0) {
    out.what = adapterLatency::kind::unreadable;
    out.why = osErrorText(err);
    return out;
  }
  if (!parseMs(text, out.ms)) {
    out.what = adapterLatency::kind::unreadable;
    out.why = "not a number of milliseconds: \"" + shownText(text) + "\"";
    return out;
  }
  out.what = adapterLatency::kind::timer;
  return out;
}

std::string latencyAdvice(const adapterLatency& timer) {
  return "latency timer " + std::to_string(timer.ms) +
         " ms: answers wait up to that long; write 1 to " + timer.attribute +
         " or set it with a udev rule (ATTR{latency_timer}=\"1\")";
}

std::optional<std::string> adapterLatencyWarning(dev_t rdev,
                                                 const std::string& sysfsRoot) {
  const adapterLatency timer = readAdapterLatency(sysfsRoot, rdev);
  if (timer.what == adapterLatency::kind::unreadable) {
    return "latency timer unreadable: " + timer.attribute + ": " + timer.why;
  }
  if (timer.what != adapterLatency::kind::timer || timer.ms <= kMaxLatencyTimerMs) {
    return std::nullopt;
  }
  return "the adapter holds answers: " + latencyAdvice(timer) +
         "; the daemon asks its driver for low latency (1 ms) on every open, which a driver "
         "may refuse";
}

}  // namespace duskvale
