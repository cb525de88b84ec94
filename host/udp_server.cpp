#include "host/udp_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "voice/conversion.h"
#include "voice/gain.h"

namespace duskvale {

namespace {

constexpr size_t kReceiveBufferSize = 4096;  // bytes; the rest of a longer datagram is lost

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
bool senderAddress(const sockaddr_storage& from, socklen_t len, sockaddr_in6& out) {
  out = sockaddr_in6{};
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

// Whether the allow list of `info` lets `source` in. The lock is held only for the compare.
bool allowed(const in6_addr& source) {
  std::shared_lock lock(infoMu);
  if (info.allowedIPs.empty()) return true;
  return std::any_of(info.allowedIPs.begin(), info.allowedIPs.end(), [&](const ipAddress& ip) {
    return std::memcmp(ip.data(), source.s6_addr, ip.size()) == 0;
  });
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

}  // namespace

udpServer::udpServer(std::string serverName, uint8_t serverChannel, int32_t serverPort,
                     rateSlot& rate)
    : name(std::move(serverName)), channel(serverChannel), port(serverPort), ratep(rate) {}

udpServer::~udpServer() {
  const int fd = conn_.load();
  if (fd >= 0) close(fd);
}

std::unique_ptr<udpServer> newUDPServer(std::string name, uint8_t channel, int32_t port,
                                        rateSlot& ratep) {
  return std::make_unique<udpServer>(std::move(name), channel, port, ratep);
}

void udpServer::link(serialEngine& serial, ambeConversion& conv) {
  serial_ = &serial;
  conv_ = &conv;
}

failure udpServer::listen() {
  if (port < 0 || port > 65535) return error{"invalid port " + std::to_string(port)};
  if (conn_.load() >= 0) return error{"already listening on UDP port " + std::to_string(port)};
  bool ipv4Only = false;
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && errno == EAFNOSUPPORT) {
    ipv4Only = true;
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return error{osErrorText(errno)};
  if (failure err = bindAny(fd, ipv4Only, static_cast<uint16_t>(port))) {
    close(fd);
    return err;
  }
  ipv4Only_ = ipv4Only;
  conn_.store(fd, std::memory_order_release);
  return std::nullopt;
}

void udpServer::run() {
  if (failure err = listen()) {
    consoleLine(name + ": cannot listen on UDP port " + std::to_string(port) + ": " + err->text);
    serverErr.offer(*err);
    return;
  }
  std::array<uint8_t, kReceiveBufferSize> buf;
  while (!stopping_.load()) receiveOne(buf);
}

void udpServer::stop() {
  stopping_.store(true);
  const int fd = conn_.load();
  // Wakes a receive blocked on the socket; it returns at once from then on.
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void udpServer::receiveOne(std::span<uint8_t> buf) {
  const int fd = conn_.load(std::memory_order_acquire);
  if (fd < 0) return;
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n =
      recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0 || stopping_.load()) return;  // a failed receive is followed by the next one
  sockaddr_in6 sender;
  if (!senderAddress(from, fromLen, sender)) return;
  if (!allowed(sender.sin6_addr)) return;
  // This thread is the only writer of client_, so it may read it without the lock; storing the
  // same address again would change nothing that SendTo could see, so the writer lock (and the
  // cache line it takes from the threads that send) is only taken for a new sender.
  if (!hasClient_ || std::memcmp(&client_, &sender, sizeof sender) != 0) {
    std::unique_lock lock(clientMu_);
    client_ = sender;
    hasClient_ = true;
  }
  const auto datagram = std::span<const uint8_t>(buf.data(), static_cast<size_t>(n));
  if (shouldDebug()) syslog.println("From " + name + "    :" + hexBytes(datagram));
  if (datagram.size() < 2) return;  // a lone byte never reaches the reassembler
  converterControl(datagram);
}

void udpServer::converterControl(std::span<const uint8_t> datagram) {
  // Only this server's thread takes parserMu_, so one hold per datagram looks the same to
  // every other thread as one hold per byte.
  std::lock_guard lock(parserMu_);
  reasm_.feedDatagram(datagram, [this](std::span<const uint8_t> bytes) {
    packet p(bytes);
    dispatch(p);
  });
}

void udpServer::ambeConverterByte(uint8_t b) {
  std::lock_guard lock(parserMu_);
  if (std::span<const uint8_t> bytes = reasm_.push(b); !bytes.empty()) {
    packet p(bytes);
    dispatch(p);
  }
}

void udpServer::dispatch(packet& p) {
  switch (typeByte(p.data())) {
    case kTypeControl:
      handleControl(p);
      break;
    case kTypeChannel:
      conv_->toAMBE3KMode1(p, channel);
      break;
    case kTypeSpeech:
      conv_->toAMBE3KMode1(sampler(p), channel);
      break;
    default:
      break;  // not a packet type a host may send: dropped without a word
  }
}

packet& udpServer::sampler(packet& p) {
  return duskvale::sampler(p, gainIn.load());
}

void udpServer::SendTo(std::span<const uint8_t> p) {
  sockaddr_in6 to;
  {
    std::shared_lock lock(clientMu_);
    if (!hasClient_) return;
    to = client_;
  }
  const int fd = conn_.load(std::memory_order_acquire);
  if (fd < 0) return;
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
  if (shouldDebug()) syslog.println("To host " + name + " :" + hexBytes(p));
  std::lock_guard lock(writeMu_);
  sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), destLen);
}

uint16_t udpServer::localPort() const {
  const int fd = conn_.load(std::memory_order_acquire);
  if (fd < 0) return 0;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace duskvale
