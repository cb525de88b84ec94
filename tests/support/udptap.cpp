/*
 * Relays UDP on loopback through two sockets per relay: a bound front that clients send to and a
 * connected back that talks to the server. The constructor opens all pairs before it starts the
 * thread, and relays_ keeps its size from then on, so run() walks it without the lock. Just the
 * records are shared: run() appends to them and record() copies them out, both under mu_.
 */
#include "tests/support/udptap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace duskvale::testing {

namespace {

constexpr int kPollIntervalMs = 20;  // how soon the thread notices that it should stop
// Above the 65507 bytes that a UDP datagram over IPv4 can carry, so recvfrom cuts none short.
constexpr size_t kMaxDatagram = 65536;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

struct udpTap::relay {
  int front = -1;
  int back = -1;
  sockaddr_in client{};
  bool hasClient = false;  // only the relaying thread touches client and hasClient
  std::vector<datagram> record;  // guarded by mu_
};

// back needs at least as many ports as front. ADD_FAILURE does not throw: the thread starts even
// so, and poll ignores a descriptor of -1.
udpTap::udpTap(const std::vector<uint16_t>& front, const std::vector<uint16_t>& back)
    : relays_(front.size()) {
  for (size_t i = 0; i < relays_.size(); ++i) {
    relay& r = relays_[i];
    r.front = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    r.back = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in f = loopback(front[i]);
    sockaddr_in b = loopback(back[i]);
    if (r.front < 0 || r.back < 0 ||
        bind(r.front, reinterpret_cast<sockaddr*>(&f), sizeof f) != 0 ||
        connect(r.back, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
      ADD_FAILURE() << "tap " << front[i] << " -> " << back[i] << ": " << std::strerror(errno);
    }
  }
  thread_ = std::thread([this] { run(); });
}

udpTap::~udpTap() {
  stop_ = true;
  // Joined before the sockets close, or run() could use a descriptor number that has since been
  // reused.
  thread_.join();
  for (relay& r : relays_) {
    if (r.front >= 0) close(r.front);
    if (r.back >= 0) close(r.back);
  }
}

std::vector<udpTap::datagram> udpTap::record(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return relays_[i].record;
}

void udpTap::run() {
  std::vector<pollfd> fds;
  for (const relay& r : relays_) {
    fds.push_back({r.front, POLLIN, 0});
    fds.push_back({r.back, POLLIN, 0});
  }
  std::vector<uint8_t> buf(kMaxDatagram);
  while (!stop_) {
    if (poll(fds.data(), fds.size(), kPollIntervalMs) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      if ((fds[k].revents & POLLIN) == 0) continue;
      // Fronts and backs alternate in fds: k = 5 is the back of relay 2, so its datagram comes
      // from the server.
      relay& r = relays_[k / 2];
      const bool fromClient = k % 2 == 0;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fds[k].fd, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;  // an ICMP error from an earlier send: nothing to pass on
      const auto at = std::chrono::steady_clock::now();
      std::vector<uint8_t> bytes(buf.begin(), buf.begin() + n);
      {
        // Recorded before it is sent on, so a test that has received a datagram finds it in
        // record().
        std::lock_guard<std::mutex> lock(mu_);
        r.record.push_back({fromClient, bytes, at});
      }
      if (fromClient) {
        r.client = from;
        r.hasClient = true;
        send(r.back, bytes.data(), bytes.size(), 0);
      } else if (r.hasClient) {
        sendto(r.front, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&r.client),
               sizeof r.client);
      }
    }
  }
}

}  // namespace duskvale::testing
