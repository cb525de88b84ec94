// The channel servers' real UDP socket: dual-stack on the unspecified address, or plain IPv4 on
// a host without IPv6.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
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

bool isUnspecified(const in6_addr& a) { return IN6_IS_ADDR_UNSPECIFIED(&a); }

// What the control messages of a received datagram tell.
struct controlFacts {
  // The kernel's count of datagrams dropped on the socket, from the message that SO_RXQ_OVFL
  // adds once there has been a drop; 0 without one.
  uint32_t drops = 0;
  // The local address the datagram came to, :: when no message told it.
  udpAddress local{};
};

// An address that answers cannot leave from: a multicast group, or the IPv4 broadcast address
// as IPV6_PKTINFO reports it (IP_PKTINFO's own source address is never one of these).
bool notASource(const in6_addr& a) {
  if (IN6_IS_ADDR_MULTICAST(&a)) return true;
  if (!isMappedIPv4(a)) return false;
  return a.s6_addr[12] >= 224;  // 224/4 multicast, 240/4 reserved, 255.255.255.255
}

controlFacts readControl(msghdr& msg) {
  controlFacts facts;
  bool fromIPv4Info = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
        c->cmsg_len >= CMSG_LEN(sizeof(uint32_t))) {
      std::memcpy(&facts.drops, CMSG_DATA(c), sizeof facts.drops);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      // ipi_spec_dst rather than the header's destination: for a datagram sent to a broadcast
      // address it is the address of the interface it came in on, one an answer can leave from.
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      mapIPv4(info.ipi_spec_dst, facts.local.sin6_addr);
      facts.local.sin6_scope_id = 0;
      fromIPv4Info = true;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
               c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo)) && !fromIPv4Info) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      if (notASource(info.ipi6_addr)) continue;
      facts.local.sin6_addr = info.ipi6_addr;
      // A link-local address names its interface; any other leaves the route free to choose.
      facts.local.sin6_scope_id =
          IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr) ? static_cast<uint32_t>(info.ipi6_ifindex) : 0;
    }
  }
  facts.local.sin6_family = AF_INET6;
  return facts;
}

// Room for every control message a datagram may carry: the drop count and both kinds of
// packet information.
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(uint32_t)) + CMSG_SPACE(sizeof(in_pktinfo)) +
                                CMSG_SPACE(sizeof(in6_pktinfo));

// Asks the kernel to tell, with each datagram, the local address it was sent to. A kernel that
// cannot still serves; answers then leave from the address the route picks.
void askForLocalAddress(int fd, bool ipv4Only) {
  const int on = 1;
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  if (!ipv4Only) setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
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
    alignas(cmsghdr) char control[kControlRoom];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_TRUNC: the datagram's own size, when the buffer took less of it.
    const ssize_t n = recvmsg(fd_, &msg, MSG_TRUNC);
    if (n < 0) return std::nullopt;
    datagramIn in;
    in.fullSize = static_cast<size_t>(n);
    in.size = std::min(in.fullSize, buf.size());
    if (!senderAddress(from, msg.msg_namelen, in.from)) return std::nullopt;
    const controlFacts facts = readControl(msg);
    in.kernelDrops = facts.drops;
    in.local = facts.local;
    return in;
  }

  void sendTo(std::span<const uint8_t> datagram, const udpAddress& to,
              const udpAddress& from) override {
    sockaddr_storage dest{};
    socklen_t destLen = sizeof to;
    const bool toIPv4 = isMappedIPv4(to.sin6_addr);
    if (!ipv4Only_) {
      std::memcpy(&dest, &to, sizeof to);
    } else {
      if (!toIPv4) return;  // cannot happen: a plain IPv4 socket heard it
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      v4.sin_port = to.sin6_port;
      std::memcpy(&v4.sin_addr, &to.sin6_addr.s6_addr[12], 4);
      std::memcpy(&dest, &v4, sizeof v4);
      destLen = sizeof v4;
    }
    iovec data{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr msg{};
    msg.msg_name = &dest;
    msg.msg_namelen = destLen;
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    // The source goes with the datagram only when it is of the destination's family; an
    // address of the other family could only come from a mix-up, and the route then picks.
    if (!isUnspecified(from.sin6_addr) && isMappedIPv4(from.sin6_addr) == toIPv4) {
      msg.msg_control = control;
      cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
      if (toIPv4) {
        in_pktinfo info{};
        std::memcpy(&info.ipi_spec_dst, &from.sin6_addr.s6_addr[12], 4);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen = CMSG_SPACE(sizeof info);
      } else {
        in6_pktinfo info{};
        info.ipi6_addr = from.sin6_addr;
        info.ipi6_ifindex = static_cast<int>(from.sin6_scope_id);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof info);
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
        msg.msg_controllen = CMSG_SPACE(sizeof info);
      }
    }
    sendmsg(fd_, &msg, 0);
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
  // Bound to one address, the socket sends from it anyway.
  if (only == nullptr) askForLocalAddress(fd, ipv4Only);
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
