#include "settings/check_device.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/adapter_latency.h"
#include "settings/error.h"

namespace duskvale {

namespace {

// Whether the character device `rdev` is a terminal, told without opening it. The kernel
// files each terminal under a "tty" class in sysfs; pseudo-terminal slaves, which it does not,
// have majors of their own. Where sysfs cannot tell, the device gets the benefit of the doubt.
bool isTerminalDevice(dev_t rdev) {
  const unsigned major = ::major(rdev);
  if (major >= 136 && major <= 143) return true;  // UNIX98 pseudo-terminal slaves
  const std::string link =
      "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(::minor(rdev));
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return true;
  return std::string_view(target, static_cast<size_t>(n)).find("/tty/") != std::string_view::npos;
}

// "user pi (uid 1000)", or "uid 1000" for a user without a name.
std::string currentUser() {
  const uid_t uid = ::geteuid();
  std::string name;
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : "user " + name + " (" + id + ")";
}

}  // namespace

void checkSerialDevice(checkNotes& notes, const std::string& device) {
  if (device.empty()) {
    notes.fail("SERIAL.comport is empty: the daemon would not start");
    return;
  }
  const std::string name = "SERIAL.comport " + shownValue(device);
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    notes.fail(name + ": " + osErrorText(errno) + ": the daemon would not start");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    notes.fail(name + ": is a directory, not a serial device: the daemon would not start");
    return;
  }
  if (!S_ISCHR(st.st_mode) || !isTerminalDevice(st.st_rdev)) {
    notes.fail(name + ": not a terminal: the daemon would not start");
    return;
  }
  // The permissions alone, as they apply to this process's user and groups.
  if (::access(device.c_str(), R_OK | W_OK) != 0) {
    // Kept before the user's name is looked up, which may change errno.
    const int err = errno;
    notes.fail(name + ": cannot be opened for reading and writing by " + currentUser() + ": " +
               osErrorText(err) + ": the daemon would not start as this user");
  }
  if (std::optional<std::string> w = adapterLatencyWarning(st.st_rdev)) {
    notes.warnFile(name + ": " + *w);
  }
}

}  // namespace duskvale
