/*
 * Opens a connected UDP socket, moves packets over it, and runs two request patterns on top. open
 * must succeed before send or receive, which use the descriptor it stores. exchange streams a list
 * of requests under a sliding window and matches answers by count, while ask sends one request and
 * picks its answer by first field. Both call receive with the time left to a steady-clock deadline
 * and pass a socket error up at once.
 */
#include "tools/client/session.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace duskvale::client {

namespace {

using clock = std::chrono::steady_clock;

// Stops at 0 because poll takes a negative timeout as a wait without end.
int msUntil(clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// `text` as a local address to bind, port 0 (any); false when it is no IP address.
bool sourceAddress(const std::string& text, sockaddr_storage& out, socklen_t& length) {
  out = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

}  // namespace

channelSession::~channelSession() {
  if (fd_ >= 0) close(fd_);
}

failure channelSession::socketError(const char* what, int errnum) const {
  if (errnum == ECONNREFUSED) {
    return error{"nothing answers on udp " + where_ +
                 " (connection refused): is duskvale running with this port configured?"};
  }
  return error{std::string(what) + " " + where_ + ": " + osErrorText(errnum)};
}

failure channelSession::open(const std::string& host, uint16_t port, const std::string& source) {
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  where_ = host + " port " + service;
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  if (!source.empty() && !sourceAddress(source, from, fromLength)) {
    return error{"--source " + source + " is not an IP address"};
  }
  addrinfo hints{};
  // A source address fixes the family, so getaddrinfo returns only addresses that a socket bound
  // to it can connect to.
  hints.ai_family = fromLength == 0 ? AF_UNSPEC : from.ss_family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), service, &hints, &found); rc != 0) {
    if (fromLength != 0 && (rc == EAI_ADDRFAMILY || rc == EAI_NONAME || rc == EAI_FAMILY)) {
      return error{"cannot send from " + source + " to " + host + ": " + host +
                   " has no address of the same family"};
    }
    return error{"cannot resolve " + host + ": " + gai_strerror(rc)};
  }
  int lastErr = 0;
  // Tries the addresses in the resolver's order until one connects. A UDP connect sends nothing,
  // it only sets the peer and needs a route, so success does not show that a daemon listens.
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && fromLength != 0 &&
        bind(fd, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0) {
      // Saved because close and freeaddrinfo may change errno. The source is the same for each
      // address, so a failed bind ends the search.
      const int e = errno;
      close(fd);
      freeaddrinfo(found);
      return error{"cannot send from " + source + ": " + osErrorText(e)};
    }
    if (fd < 0 || connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastErr = errno;
      if (fd >= 0) close(fd);
      continue;
    }
    fd_ = fd;
  }
  freeaddrinfo(found);
  return fd_ < 0 ? socketError("cannot reach", lastErr) : std::nullopt;
}

failure channelSession::send(std::span<const uint8_t> packet) {
  if (::send(fd_, packet.data(), packet.size(), 0) < 0) return socketError("cannot send to", errno);
  return std::nullopt;
}

failure channelSession::receive(std::chrono::milliseconds timeout, std::vector<bytes>& packets) {
  pollfd p{fd_, POLLIN, 0};
  int ready = poll(&p, 1, static_cast<int>(timeout.count()));
  // A signal that interrupts poll looks to the caller like a wait that brought nothing, perhaps
  // before the timeout, so callers go by their own deadline.
  if (ready < 0 && errno != EINTR) return socketError("cannot wait for", errno);
  if (ready <= 0) return std::nullopt;
  uint8_t buf[4096];
  ssize_t n = recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return socketError("cannot receive from", errno);
  heardAny_ = true;
  size_t rest = 0;
  for (auto& packet : splitPackets({buf, static_cast<size_t>(n)}, rest)) {
    packets.push_back(std::move(packet));
  }
  return std::nullopt;
}

failure exchange(channelSession& session, const std::vector<bytes>& requests, uint8_t replyType,
                 const exchangeOptions& options, std::vector<bytes>& replies) {
  // A window of 0 would let the loop below send nothing, so it counts as 1.
  const size_t window = options.window == 0 ? 1 : options.window;
  size_t sent = 0;
  auto deadline = clock::now() + options.timeout;
  // replies must come in empty, since its size is the count of answered requests.
  while (replies.size() < requests.size()) {
    // Refills the window: with 20 requests and a window of 8, the first pass sends 8; after 3
    // answers 5 are open, so 3 more go out.
    while (sent < requests.size() && sent - replies.size() < window) {
      if (auto err = session.send(requests[sent])) return err;
      ++sent;
    }
    std::vector<bytes> got;
    if (auto err = session.receive(std::chrono::milliseconds(msUntil(deadline)), got)) return err;
    for (auto& p : got) {
      // An answer beyond the number of requests sent is dropped, which also keeps sent -
      // replies.size() from wrapping below 0.
      if (p[3] != replyType || replies.size() == sent) continue;
      replies.push_back(std::move(p));
      // Each accepted answer restarts the timeout, so it limits the gap between answers, not the
      // whole run. Skipped packets do not extend it.
      deadline = clock::now() + options.timeout;
      if (options.progress) options.progress(replies.size(), requests.size());
    }
    if (clock::now() >= deadline) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "the chip answered %zu of %zu frames, then nothing for %lld ms", replies.size(),
                    requests.size(), static_cast<long long>(options.timeout.count()));
      return error{text};
    }
  }
  return std::nullopt;
}

failure ask(channelSession& session, const bytes& request, uint8_t field,
            std::chrono::milliseconds timeout, bytes& reply) {
  if (auto err = session.send(request)) return err;
  auto deadline = clock::now() + timeout;
  // One deadline covers the whole wait; packets with another first field are dropped without
  // extending it.
  while (msUntil(deadline) > 0) {
    std::vector<bytes> got;
    if (auto err = session.receive(std::chrono::milliseconds(msUntil(deadline)), got)) return err;
    for (auto& p : got) {
      if (firstField(p) == field) {
        reply = std::move(p);
        return std::nullopt;
      }
    }
  }
  char text[96];
  std::snprintf(text, sizeof text, "no answer within %lld ms",
                static_cast<long long>(timeout.count()));
  return error{text};
}

}  // namespace duskvale::client
