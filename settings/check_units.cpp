/*
 * Works out which packaged unit, if any, reads a configuration file, from the file's directory and
 * name alone. unitReading resolves both directories before comparing them, then turns the name
 * into a unit and its directories under the given layout; the file itself is never opened. isBelow
 * compares paths purely as text.
 */
#include "settings/check_units.h"

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string_view>

#ifndef DUSKVALE_CONFIG_DIR
// Used only when the build does not define the directory itself.
#define DUSKVALE_CONFIG_DIR "/etc/duskvale"
#endif

namespace duskvale {

namespace {

constexpr int32_t kDefaultUnprivilegedPortStart = 1024;

// `path` with links, "." and ".." resolved, or nothing when it is not there.
std::optional<std::string> resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The characters a unit name holds as they are: an instance named with only these reads the
// file of the same name.
bool isPlainInstanceName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == ':' || c == '_' || c == '.' || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

serviceLayout installedLayout() {
  serviceLayout layout{DUSKVALE_CONFIG_DIR, "/var/log", "/run", kDefaultUnprivilegedPortStart};
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int32_t start = 0;
  // A failed read leaves the default of 1024 in place. 0 is accepted: it means that no port is
  // privileged.
  if (in >> start && start >= 0) layout.unprivilegedPortStart = start;
  return layout;
}

bool isBelow(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
  // The byte after the prefix must end a path component: "/var/logs" starts with "/var/log" but is
  // not below it. A `dir` that ends in a slash, such as "/", has already ended one.
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

std::optional<serviceUnit> unitReading(const std::string& configPath, const serviceLayout& layout) {
  const size_t slash = configPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : configPath.substr(0, slash);
  const std::string file = slash == std::string::npos ? configPath : configPath.substr(slash + 1);
  const std::optional<std::string> here = resolved(dir);
  const std::optional<std::string> units = resolved(layout.configDir);
  // A directory that cannot be resolved matches nothing, so without an installed configuration
  // directory no unit is found.
  if (!here || !units || *here != *units) return std::nullopt;
  constexpr std::string_view kSuffix = ".ini";
  // `<=` also turns away a file named just ".ini", which would leave an empty name.
  if (file.size() <= kSuffix.size() || !file.ends_with(kSuffix)) return std::nullopt;
  const std::string name = file.substr(0, file.size() - kSuffix.size());
  if (name == "config") {
    return serviceUnit{"duskvale.service", layout.logsRoot + "/duskvale",
                       layout.runtimeRoot + "/duskvale", layout.unprivilegedPortStart};
  }
  if (!isPlainInstanceName(name)) return std::nullopt;
  return serviceUnit{"duskvale@" + name + ".service", layout.logsRoot + "/duskvale/" + name,
                     layout.runtimeRoot + "/duskvale-" + name, layout.unprivilegedPortStart};
}

}  // namespace duskvale
