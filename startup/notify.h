// Messages to the service manager in systemd's notification protocol: each message is one
// datagram of "KEY=value" lines to the AF_UNIX socket that $NOTIFY_SOCKET names, a path or,
// with a leading '@', a name in the abstract namespace. Without the variable (the daemon run by
// hand, or by a manager that does not listen) nothing is sent and nothing else changes.
//
// One thread sends (the supervision loop on the start-up thread); the object owns its socket.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "settings/error.h"

namespace duskvale {

class serviceNotifier {
 public:
  // From $NOTIFY_SOCKET, and the watchdog from $WATCHDOG_USEC and $WATCHDOG_PID.
  static serviceNotifier fromEnvironment();

  // `socketName` as $NOTIFY_SOCKET gives it; empty for none. A name that is neither an
  // absolute path nor '@' and a name, or too long for an AF_UNIX address, means none too.
  serviceNotifier(const std::string& socketName,
                  std::optional<std::chrono::microseconds> watchdogPeriod);
  ~serviceNotifier();
  serviceNotifier(serviceNotifier&& other) noexcept;
  serviceNotifier& operator=(serviceNotifier&&) = delete;
  serviceNotifier(const serviceNotifier&) = delete;
  serviceNotifier& operator=(const serviceNotifier&) = delete;

  // Whether messages go anywhere.
  bool enabled() const { return fd_ >= 0; }

  // How often the manager wants WATCHDOG=1 at the latest, when it watches this process.
  std::optional<std::chrono::microseconds> watchdogPeriod() const { return watchdog_; }

  // Sends `message` ("READY=1", "STATUS=...\n...") as one datagram. Without a socket it does
  // nothing and succeeds.
  failure send(std::string_view message) const;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  std::string name_;  // as given, for error texts
  std::optional<std::chrono::microseconds> watchdog_;
};

// The watchdog period from the texts of $WATCHDOG_USEC and $WATCHDOG_PID (null when unset), for
// the process `self`: nothing when the period is missing, not a positive decimal number, or
// meant for another process.
std::optional<std::chrono::microseconds> watchdogFromEnvironment(const char* usec,
                                                                 const char* pid, pid_t self);

}  // namespace duskvale
