/*
 * Turns the service manager's environment variables into a destination for datagrams and a
 * watchdog period. The constructor fixes the address once and opens a socket that is never
 * connected, so each send names that address again. A descriptor of -1 means there is no
 * destination: sending then succeeds without doing anything, and the destructor closes nothing.
 */
#include "startup/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace duskvale {

namespace {

// A whole decimal number without sign, or nothing.
std::optional<uint64_t> decimal(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t value = 0;
  const char* end = text + std::strlen(text);
  // Parsing stops at the first character that is no digit, so "12s" leaves `at` before the s and
  // is refused; a value beyond 64 bits sets `ec`.
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::chrono::microseconds> watchdogFromEnvironment(const char* usec,
                                                                 const char* pid, pid_t self) {
  const std::optional<uint64_t> period = decimal(usec);
  // The upper bound keeps the signed cast below from turning a huge period negative.
  if (!period || *period == 0 || *period > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // An unset pid accepts the period for whichever process reads it, while an empty or malformed
  // one refuses it.
  if (pid != nullptr) {
    const std::optional<uint64_t> owner = decimal(pid);
    if (!owner || *owner != static_cast<uint64_t>(self)) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*period));
}

serviceNotifier serviceNotifier::fromEnvironment() {
  const char* socketName = std::getenv("NOTIFY_SOCKET");
  return serviceNotifier(
      socketName != nullptr ? socketName : "",
      watchdogFromEnvironment(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"),
                              getpid()));
}

serviceNotifier::serviceNotifier(const std::string& socketName,
                                 std::optional<std::chrono::microseconds> watchdogPeriod)
    : watchdog_(watchdogPeriod) {
  if (socketName.size() < 2 || (socketName[0] != '/' && socketName[0] != '@')) return;
  // With the 108 bytes of sun_path on Linux, a path may have 107, leaving room for its zero, and
  // an abstract name 108 including the '@'.
  if (socketName.size() > sizeof address_.sun_path - (socketName[0] == '/' ? 1 : 0)) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socketName.data(), socketName.size());
  if (socketName[0] == '@') address_.sun_path[0] = '\0';  // the abstract namespace
  // A path is sent with its terminating zero; an abstract name is exactly its bytes.
  addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketName.size() +
                                          (socketName[0] == '/' ? 1 : 0));
  name_ = socketName;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

serviceNotifier::~serviceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so that the moved-from object's destructor does not close the descriptor now
// owned here.
serviceNotifier::serviceNotifier(serviceNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      address_(other.address_),
      addressLength_(other.addressLength_),
      name_(std::move(other.name_)),
      watchdog_(other.watchdog_) {}

failure serviceNotifier::send(std::string_view message) const {
  if (fd_ < 0) return std::nullopt;
  const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&address_), addressLength_);
  if (n < 0) return error{"notify socket " + name_ + ": " + osErrorText(errno)};
  return std::nullopt;
}

}  // namespace duskvale
