// The channel servers' real UDP socket: dual-stack on the unspecified address, or plain IPv4 on
// a host without IPv6.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/datagram_socket.h"

namespace duskvale {

namespace {

// ::ffff:a.b.c.d, the form in which the allow list and the client hold an IPv4 address.
void mapIPv4(const in_addr& v4, in6_addr& out) {
  std::memset(&out, 0, sizeof out);
  out.s6_addr[10] = 0xFF;
  out.s6_addr[11] = 0xFF;
  std::memcpy(&out.s6_addr[12], &v4, 4);
}

bool isMappedIPv4(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

// The source of a received datagram as an IPv6 address (IPv4 senders as v4-mapped). False for
// anything that is not a UDP sender's address (an empty address after a shutdown).
bool senderAddress(const sockaddr_storage& from, socklen_t len, udpAddress& out) {
  out = udpAddress{};
  if (from.ss_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    std::memcpy(&out, &from, sizeof out);
    return true;
  }
  if (from.ss_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, &from, sizeof v4);
    out.sin6_family = AF_INET6;
    out.sin6_port = v4.sin_port;
    mapIPv4(v4.sin_addr, out.sin6_addr);
    return true;
  }
  return false;
}

// The kernel's count of datagrams dropped on the socket, from the control message that
// SO_RXQ_OVFL adds to a received datagram once there has been a drop; 0 without one.
uint32_t dropCount(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      uint32_t dropped;
      std::memcpy(&dropped, CMSG_DATA(c), sizeof dropped);
      return dropped;
    }
  }
  return 0;
}

// Binds `fd` to the unspecified address at `port`: IPv6 with IPv4 senders mapped in, or
// plain IPv4 on a host without IPv6.
failure bindAny(int fd, bool ipv4Only, uint16_t port) {
  if (ipv4Only) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      return error{osErrorText(errno)};
    }
    return std::nullopt;
  }
  int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
    return error{osErrorText(errno)};
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    return error{osErrorText(errno)};
  }
  return std::nullopt;
}

// The descriptor and its family never change while the object lives, so receives, sends and a
// shutdown may come from different threads at once.
class udpSocket final : public datagramSocket {
 public:
  udpSocket(int fd, bool ipv4Only) : fd_(fd), ipv4Only_(ipv4Only) {}
  ~udpSocket() override { ::close(fd_); }
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;

  std::optional<datagramIn> receive(std::span<uint8_t> buf) override {
    sockaddr_storage from{};
    iovec data{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint32_t))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    datagramIn in;
    in.size = static_cast<size_t>(n);
    if (!senderAddress(from, msg.msg_namelen, in.from)) return std::nullopt;
    in.kernelDrops = dropCount(msg);
    return in;
  }

  void sendTo(std::span<const uint8_t> datagram, const udpAddress& to) override {
    sockaddr_storage dest{};
    socklen_t destLen = sizeof to;
    if (!ipv4Only_) {
      std::memcpy(&dest, &to, sizeof to);
    } else {
      if (!isMappedIPv4(to.sin6_addr)) return;  // cannot happen: a plain IPv4 socket heard it
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = to.sin6_port;
      std::memcpy(&v4.sin_addr, &to.sin6_addr.s6_addr[12], 4);
      std::memcpy(&dest, &v4, sizeof v4);
      destLen = sizeof v4;
    }
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&dest),
           destLen);
  }

  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  uint16_t localPort() const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    if (a.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  }

 private:
  const int fd_;
  const bool ipv4Only_;  // a plain IPv4 socket on a host without IPv6
};

// Binds `fd` to one local address: a plain IPv4 socket for an IPv4 address (held
// IPv4-mapped), an IPv6 one for the rest.
failure bindOne(int fd, bool ipv4, const in6_addr& address, uint16_t port) {
  int rc;
  if (ipv4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, &address.s6_addr[12], 4);
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = address;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) return error{osErrorText(errno)};
  return std::nullopt;
}

// Opens and binds the socket (`only`: one local address, else all of them) and sets it up.
failure openBound(const in6_addr* only, uint16_t port, std::unique_ptr<datagramSocket>& out) {
  const bool ipv4Address = only != nullptr && isMappedIPv4(*only);
  bool ipv4Only = ipv4Address;
  int fd = socket(ipv4Address ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT && only == nullptr) {
    ipv4Only = true;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return error{osErrorText(errno)};
  // Each datagram then carries the count of those the full receive buffer made the kernel
  // drop. A kernel without it serves all the same; the count then stays 0.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (failure err =
          only != nullptr ? bindOne(fd, ipv4Only, *only, port) : bindAny(fd, ipv4Only, port)) {
    close(fd);
    return err;
  }
  out = std::make_unique<udpSocket>(fd, ipv4Only);
  return std::nullopt;
}

}  // namespace

failure openUDPSocket(uint16_t port, std::unique_ptr<datagramSocket>& out) {
  return openBound(nullptr, port, out);
}

failure openUDPSocketOn(const in6_addr& address, uint16_t port,
                        std::unique_ptr<datagramSocket>& out) {
  return openBound(&address, port, out);
}

}  // namespace duskvale
