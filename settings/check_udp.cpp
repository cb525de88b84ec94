#include "settings/check_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

void checkPortValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v) {
  const std::optional<int32_t> port = parsePort(v);
  if (!port) {
    notes.warn(lineNumber, name + " = " + quotedValue(v) +
                               " is not a decimal number: ignored, the port stays as it was");
  } else if (*port == 0) {
    notes.warn(lineNumber,
               name + " = 0: the system would pick a free port at random, which no host knows");
  }
  // A port out of range is said by checkPorts, at the line whose value is in effect.
}

void checkBindValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v) {
  if (!parseAddress(std::string(v))) {
    notes.warn(lineNumber, name + " = " + quotedValue(v) +
                               " is not an IP address (no names, subnets, leading zeros or zones)");
  }
}

namespace {

std::string portKey(size_t i) {
  return "DUSKVALE.udpport" + std::to_string(i + 1);
}

// Why channel `i`'s port could never be served on its own, or nothing.
std::optional<std::string> unusablePort(size_t i, int32_t port,
                                        const std::optional<serviceUnit>& unit) {
  const std::string value = portKey(i) + " = " + std::to_string(port);
  const std::string lost = ": channel " + std::to_string(i) + " would never be served";
  if (port < 0 || port > 65535) return value + " is no UDP port (1 to 65535)" + lost;
  if (unit && port > 0 && port < unit->unprivilegedPortStart) {
    return value + " is below " + std::to_string(unit->unprivilegedPortStart) +
           ", the first port " + unit->name + " may bind without privileges" + lost;
  }
  return std::nullopt;
}

}  // namespace

// Every server tries its port at once, so of two channels on one port either may be the one
// left out, waiting for ever for the port.
void checkPorts(checkNotes& notes, const std::array<int32_t, 3>& port, const portLines& lines,
                const std::optional<serviceUnit>& unit) {
  int served = 0;
  for (size_t i = 0; i < port.size(); ++i) {
    if (std::optional<std::string> why = unusablePort(i, port[i], unit)) {
      notes.unserved(lines[i], *why);
      continue;
    }
    std::optional<size_t> first;
    for (size_t j = 0; j < i && !first; ++j) {
      if (port[j] == port[i] && port[i] != 0) first = j;
    }
    if (first) {
      notes.unserved(std::max(lines[*first], lines[i]),
                     portKey(i) + " = " + std::to_string(port[i]) + " is " + portKey(*first) +
                         " too: channel " + std::to_string(*first) + " or channel " +
                         std::to_string(i) + " would never be served");
      continue;
    }
    ++served;
  }
  if (served == 0) notes.fail("no UDP port could be served: the daemon would not start");
}

void checkBindAddress(checkNotes& notes, const std::string& text) {
  if (text.empty()) return;
  const std::optional<ipAddress> a = parseAddress(text);
  if (!a) {
    notes.fail("DUSKVALE.bindaddress " + quotedValue(text) +
               " is not an IP address: the daemon would not start");
    return;
  }
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  std::memcpy(&s.sin6_addr, a->data(), a->size());
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
  const int e = errno;
  ::close(fd);
  if (!bound && e == EADDRNOTAVAIL) {
    // The daemon would serve no port and end; a service manager would start it again until
    // the address is there.
    notes.fail("DUSKVALE.bindaddress " + shownValue(text) +
               " is no address of this machine now: no port could be served until it is");
  }
}

}  // namespace duskvale
