// Which of the packaged systemd units reads a configuration file, and the directories that
// unit has: duskvale.service reads <configDir>/config.ini, keeps its debug log below
// /var/log/duskvale and its running state in /run/duskvale; an instance duskvale@NAME.service
// reads <configDir>/NAME.ini, with /var/log/duskvale/NAME and /run/duskvale-NAME. systemd makes
// both directories when the unit starts (LogsDirectory=, RuntimeDirectory=), as the unit's
// user, and the unit may write nowhere else (ProtectSystem=strict). The unit's user has no
// privilege, so it binds no port below the system's first unprivileged one.
//
// Pure functions of their arguments, except installedLayout (reads /proc); any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace duskvale {

// Where the units look: the installed places, or a test's own directories.
struct serviceLayout {
  std::string configDir;            // "/etc/duskvale"
  std::string logsRoot;             // "/var/log": LogsDirectory= is below it
  std::string runtimeRoot;          // "/run": RuntimeDirectory= is below it
  int32_t unprivilegedPortStart{};  // net.ipv4.ip_unprivileged_port_start, 1024 by default
};

// The installed layout: the configuration directory this build was made for, and the
// system's first unprivileged port (1024 when it cannot be read).
serviceLayout installedLayout();

struct serviceUnit {
  std::string name;              // "duskvale.service", "duskvale@NAME.service"
  std::string logsDirectory;     // "/var/log/duskvale", "/var/log/duskvale/NAME"
  std::string runtimeDirectory;  // "/run/duskvale", "/run/duskvale-NAME"
  int32_t unprivilegedPortStart{};
};

// The unit that reads `configPath` under `layout`, or nothing when no unit reads it. The file's
// directory is compared with the layout's once both are resolved (links, "..", a relative
// path); an instance name holds only what systemd takes in a unit name as it is.
std::optional<serviceUnit> unitReading(const std::string& configPath, const serviceLayout& layout);

// Whether `path` is `dir` or lies below it, compared as written ("/a/b" is below "/a", not
// below "/a/b" nor "/ab").
bool isBelow(const std::string& path, const std::string& dir);

}  // namespace duskvale
