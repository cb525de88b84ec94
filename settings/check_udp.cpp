#include "settings/check_udp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  } else if (*port < 0 || *port > 65535) {
    notes.warn(lineNumber, name + " = " + std::to_string(*port) +
                               " is no UDP port (1 to 65535): its channel would not be served");
  }
}

void checkBindValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v) {
  if (!parseAddress(std::string(v))) {
    notes.warn(lineNumber, name + " = " + quotedValue(v) +
                               " is not an IP address (no names, subnets, leading zeros or zones)");
  }
}

void checkPorts(checkNotes& notes, const std::array<int32_t, 3>& port) {
  int served = 0;
  for (size_t i = 0; i < port.size(); ++i) {
    if (port[i] < 0 || port[i] > 65535) continue;  // said at its line
    bool taken = false;
    for (size_t j = 0; j < i; ++j) taken = taken || (port[j] == port[i] && port[i] != 0);
    if (taken) {
      notes.warnFile("DUSKVALE.udpport" + std::to_string(i + 1) + " = " + std::to_string(port[i]) +
                     " is taken by another channel: channel " + std::to_string(i) +
                     " would not be served");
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
