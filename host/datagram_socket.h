// A channel server's UDP socket, as the server sees it: receive one datagram with its sender,
// send one datagram to an address, wake a blocked receive, tell the bound port. Closing is
// destruction.
//
// The real socket is a dual-stack UDP socket from openUDPSocket; tests put in-memory sockets in
// its place (tests/support/rig.h). Threads: the server's own thread receives while any thread
// may send (one at a time, under the server's writeMu) and another may call `shutdown`.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "settings/error.h"

namespace duskvale {

// A sender or receiver of datagrams. IPv4 addresses are held in their IPv4-mapped IPv6 form
// (::ffff:a.b.c.d), so one comparison serves both families.
using udpAddress = sockaddr_in6;

// Whether two addresses are the same sender: the same address, port and scope (the interface of
// a link-local address). The flow label and anything else the structure holds play no part, so
// two datagrams of one IPv6 sender with different flow labels are still one sender. The one
// rule for "the same sender" of the channel servers: their client and their partial packets.
inline bool sameSender(const udpAddress& a, const udpAddress& b) {
  return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// One received datagram: its first `size` bytes are at the start of the receive buffer.
struct datagramIn {
  size_t size = 0;
  // The datagram's own size: more than `size` when the buffer took only part of it; 0 where
  // the socket cannot tell.
  size_t fullSize = 0;
  udpAddress from{};
  // The local address the sender sent it to (sin6_addr; sin6_scope_id the interface of a
  // link-local one; the port not set): answers to the sender leave from it, for a host whose
  // socket is connected takes datagrams from that address alone. All zero (::) where the
  // socket cannot tell or need not (one bound to a single address); the system then picks the
  // source of the answers.
  udpAddress local{};
  // How many datagrams the kernel had dropped on this socket, because its receive buffer was
  // full, when this one was queued: a running count since the socket was opened (modulo 2^32),
  // 0 where the socket cannot tell. Drops after the last queued datagram show with the next.
  uint32_t kernelDrops = 0;
};

class datagramSocket {
 public:
  virtual ~datagramSocket() = default;

  // Blocks until a datagram arrives, then places at most buf.size() bytes of it at the start of
  // `buf` (the rest of a longer one is lost). Nothing after a failed receive, or once the
  // socket has been shut down. The real socket has no receive timeout: a server that no host
  // talks to sleeps until one does.
  virtual std::optional<datagramIn> receive(std::span<uint8_t> buf) = 0;
  // Sends `datagram` whole to `to`, from the local address `from` (a datagramIn's `local`;
  // :: lets the system pick); the outcome is not reported.
  virtual void sendTo(std::span<const uint8_t> datagram, const udpAddress& to,
                      const udpAddress& from) = 0;
  // Wakes a blocked receive; every later receive returns nothing at once.
  virtual void shutdown() = 0;
  // The port the socket is bound to.
  virtual uint16_t localPort() const = 0;
};

// How a channel server opens its socket: bound to the unspecified address at `port` (0 lets the
// system choose), the socket in `out` on success.
using socketOpener =
    std::function<failure(uint16_t port, std::unique_ptr<datagramSocket>& out)>;

// The real socket: UDP on the unspecified address at `port`, IPv6 with IPv4 senders mapped in,
// or plain IPv4 on a host without IPv6. No address-reuse option, so a port that is taken fails
// with the system's text ("address already in use"). A receive waits until a datagram comes or
// the socket is shut down: an idle server sleeps. Each datagram tells the local address it was
// sent to (IP_PKTINFO, IPV6_PKTINFO), and a send from such an address leaves from it, on a
// board with several addresses as well.
failure openUDPSocket(uint16_t port, std::unique_ptr<datagramSocket>& out);
// The same bound to one local address only: IPv4 (given IPv4-mapped, ::ffff:a.b.c.d) or IPv6.
failure openUDPSocketOn(const in6_addr& address, uint16_t port,
                        std::unique_ptr<datagramSocket>& out);

}  // namespace duskvale
