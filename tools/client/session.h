// The client's side of one channel server: a UDP socket connected to the daemon's port.
//
// Connected, so the kernel hands it only the daemon's datagrams and reports an ICMP "port
// unreachable" (no daemon on that port) as ECONNREFUSED on the next send or receive. While a
// session is open, this socket is the channel's client: the daemon sends the channel's packets
// to the last host that sent it a datagram.
//
// Not shared between threads: one thread owns a session and calls everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "settings/error.h"
#include "tools/client/frames.h"

namespace duskvale::client {

class channelSession {
 public:
  channelSession() = default;
  ~channelSession();
  channelSession(const channelSession&) = delete;
  channelSession& operator=(const channelSession&) = delete;

  // Resolves `host` (a name or an address) and connects to `port`; with a `source` (an IP
  // address), from that local address, to an address of `host` in the same family.
  failure open(const std::string& host, uint16_t port, const std::string& source = "");
  failure send(std::span<const uint8_t> packet);
  // Waits up to `timeout` for one datagram and appends the whole packets in it to `packets`.
  // Nothing appended and no error: the time ran out.
  failure receive(std::chrono::milliseconds timeout, std::vector<bytes>& packets);
  // "host port N", for messages.
  const std::string& where() const { return where_; }
  // Whether any datagram at all has come back since `open`.
  bool heardAny() const { return heardAny_; }

 private:
  failure socketError(const char* what, int errnum) const;

  int fd_ = -1;
  std::string where_;
  bool heardAny_ = false;
};

struct exchangeOptions {
  size_t window = 8;                                  // requests sent but not yet answered
  std::chrono::milliseconds timeout{3000};            // longest wait for the next answer
  std::function<void(size_t done, size_t total)> progress;  // after each answer; may be empty
};

// Sends every request, never more than `window` unanswered, and collects one answer of type
// `replyType` per request, in order (a channel answers its frames in order). Other packets
// (control replies meant for an earlier client) are skipped. An error if an answer does not
// come within the timeout, saying how many did.
failure exchange(channelSession& session, const std::vector<bytes>& requests, uint8_t replyType,
                 const exchangeOptions& options, std::vector<bytes>& replies);

// Sends one control request and waits for the control reply whose first field is `field`.
failure ask(channelSession& session, const bytes& request, uint8_t field,
            std::chrono::milliseconds timeout, bytes& reply);

}  // namespace duskvale::client
