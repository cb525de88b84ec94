// Whether a UDP port is bound, read from the kernel's socket tables. Binding the port to find
// out would take it, for that moment, from a daemon that binds it just then; the daemon would
// then serve without it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace duskvale::testing {

// True when some socket of this network namespace, IPv4 or IPv6, has `port` as its own.
inline bool udpPortBound(uint16_t port) {
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;  // "sl", then "local_address" as ADDRESS:PORT in hex
      if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
    }
  }
  return false;
}

}  // namespace duskvale::testing
