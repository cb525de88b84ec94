// A UDP host on a loopback address, for talking to channel servers in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duskvale::testing {

class udpPeer {
 public:
  // Binds an ephemeral port on `address` ("127.0.0.1", "127.0.0.2", "::1").
  explicit udpPeer(const std::string& address = "127.0.0.1");
  ~udpPeer();
  udpPeer(const udpPeer&) = delete;
  udpPeer& operator=(const udpPeer&) = delete;

  // Sends one datagram to `port` on the peer's own loopback family (127.0.0.1 or ::1), or to
  // `toAddress` when given.
  void sendTo(uint16_t port, const std::vector<uint8_t>& data, const std::string& toAddress = "");
  // Connects the socket to `toAddress` at `port`, as most clients' sockets are: from then on
  // the kernel hands it datagrams from that address and port alone. `send` goes there.
  void connectTo(uint16_t port, const std::string& toAddress);
  void send(const std::vector<uint8_t>& data);
  // The next datagram, or nothing after `timeout`.
  std::optional<std::vector<uint8_t>> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  uint16_t localPort() const { return port_; }

 private:
  int fd_ = -1;
  bool v6_ = false;
  uint16_t port_ = 0;
};

}  // namespace duskvale::testing
