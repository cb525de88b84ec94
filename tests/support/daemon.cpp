#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace duskvale::testing {

std::vector<uint16_t> freePorts(int n) {
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ports.push_back(ntohs(a.sin6_port));
    fds.push_back(fd);
  }
  for (int fd : fds) close(fd);
  return ports;
}

bool portTaken(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

bool waitTaken(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (portTaken(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string daemonConfig(const std::string& comport, const std::vector<uint16_t>& ports,
                         const std::string& extra) {
  std::ostringstream cfg;
  cfg << "[SERIAL]\ncomport = " << comport << "\n[DUSKVALE]\n";
  for (size_t i = 0; i < ports.size(); ++i) cfg << "udpport" << i + 1 << " = " << ports[i] << "\n";
  cfg << extra;
  return cfg.str();
}

const std::vector<uint8_t>& discoveryBytes() {
  static const std::vector<uint8_t> kDiscovery = {
      0x61, 0x00, 0x01, 0x00, 0x40,                    // set channel 0x40
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  // parity off
      0x61, 0x00, 0x01, 0x00, 0x41,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x42,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x30,                    // product ID request
      0x61, 0x00, 0x01, 0x00, 0x31,                    // version request
  };
  return kDiscovery;
}

std::vector<uint8_t> nextChipPacket(ptyPair& chip, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> head = chip.receive(4, timeout);
  if (head.size() < 4) return head;
  std::vector<uint8_t> body = chip.receive(static_cast<size_t>(head[1] << 8 | head[2]), timeout);
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

}  // namespace duskvale::testing
