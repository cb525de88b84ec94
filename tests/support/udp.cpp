/*
 * Plays a UDP client with one socket bound to a local address. The address given at construction
 * fixes the IP family, and later sends and connects build their socket address to match it. A test
 * can name the destination with each datagram, or connect once and then use the plain send. Setup
 * and send errors are recorded as test failures, while a receive that gets nothing returns an
 * empty optional.
 */
#include "tests/support/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace duskvale::testing {

udpPeer::udpPeer(const std::string& address) {
  // A colon occurs in IPv6 text but not in dotted IPv4, so `address` must come without a port.
  v6_ = address.find(':') != std::string::npos;
  fd_ = socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket failed";
    return;
  }
  // The zeroed storage leaves the port at 0, which makes bind pick a free one.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "bind to " << address << " failed";
    return;
  }
  // Reads back the port the kernel chose; `port_` stays 0 if socket or bind failed.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

udpPeer::~udpPeer() {
  if (fd_ >= 0) close(fd_);
}

void udpPeer::sendTo(uint16_t port, const std::vector<uint8_t>& data,
                     const std::string& toAddress) {
  // A given address must be of the socket's own family, since it is parsed as that family below.
  std::string to = toAddress.empty() ? (v6_ ? "::1" : "127.0.0.1") : toAddress;
  ssize_t n;
  if (v6_) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, to.c_str(), &a.sin6_addr);
    n = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, to.c_str(), &a.sin_addr);
    n = sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (n != static_cast<ssize_t>(data.size())) ADD_FAILURE() << "sendto failed";
}

void udpPeer::connectTo(uint16_t port, const std::string& toAddress) {
  int rc;
  if (v6_) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, toAddress.c_str(), &a.sin6_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, toAddress.c_str(), &a.sin_addr);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Connecting a UDP socket sends no packet, so success does not show that anyone listens there.
  if (rc != 0) ADD_FAILURE() << "connect to " << toAddress << " failed";
}

void udpPeer::send(const std::vector<uint8_t>& data) {
  // Call connectTo first: this send names no destination.
  if (::send(fd_, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
    ADD_FAILURE() << "send failed";
  }
}

std::optional<std::vector<uint8_t>> udpPeer::receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  std::vector<uint8_t> buf(65536);
  ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
  // Zero is a valid size: an empty datagram comes back as an empty vector, distinct from the
  // nullopt of a timeout or error.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace duskvale::testing
