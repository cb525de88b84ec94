// A channel server: the host-facing end of one of the chip's three channels.
//
// Each server listens on its own UDP port. The sender of the last accepted datagram is its
// client. Threads:
//   - `run` is the server's own thread: it receives, reassembles (under parserMu, held for a
//     whole datagram) and carries each host packet to its end synchronously (host control,
//     gain, frame conversion). Nothing else takes parserMu.
//   - `SendTo` may be called from any thread (the server's own, and the serial reader).
// Locks: parserMu is the only lock held while others are taken; clientMu and writeMu are
// leaves. gainIn, gainOut and the socket are single values read and written atomically.
// The references given to the constructor and to `link` are not owned.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>

#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/error.h"
#include "settings/info.h"

namespace duskvale {

class serialEngine;
class ambeConversion;

class udpServer {
 public:
  udpServer(std::string name, uint8_t channel, int32_t port, rateSlot& ratep);
  udpServer(const udpServer&) = delete;
  udpServer& operator=(const udpServer&) = delete;
  ~udpServer();

  void link(serialEngine& serial, ambeConversion& conv);

  // The server thread's body: listens, then receives for ever. Returns only after a failed
  // listen, which it reports on the console and in serverErr, or after `stop`.
  void run();

  // Opens the socket (dual-stack where the host has IPv6) and publishes it.
  failure listen();
  // Receives and handles one datagram; `buf` is the reused 4096-byte receive buffer.
  void receiveOne(std::span<uint8_t> buf);
  // Makes `run` return: wakes a blocked receive and ends the loop. Any thread.
  void stop();

  // Feeds every byte of a datagram to the reassembler. A single stray byte left over from the
  // datagram before is dropped first, so a packet at the head of a datagram is always
  // recognised (hostReassembler::startDatagram).
  void converterControl(std::span<const uint8_t> datagram);
  // One step of the host-side reassembler.
  void ambeConverterByte(uint8_t b);

  // Sends `p` as one datagram to the client; dropped when there is no client or socket.
  void SendTo(std::span<const uint8_t> p);

  // Host control: one complete control packet from this server's host.
  void handleControl(const packet& p);

  // Applies gainIn to a host speech packet in place.
  packet& sampler(packet& p);

  // The port the socket is bound to (useful when `port` is 0), or 0 before listening.
  uint16_t localPort() const;

  const std::string name;
  const uint8_t channel;
  const int32_t port;
  rateSlot& ratep;  // this channel's slot inside info; written under infoMu
  std::atomic<int8_t> gainIn{0};
  std::atomic<int8_t> gainOut{0};
  errorQueue serverErr;

 private:
  // Hands one complete host packet on by its type byte; the caller holds parserMu_.
  void dispatch(packet& p);

  std::atomic<int> conn_{-1};  // the listening socket, published once
  bool ipv4Only_ = false;      // the socket is plain IPv4; written before conn_ is published
  std::atomic<bool> stopping_{false};

  std::shared_mutex clientMu_;
  sockaddr_in6 client_{};   // guarded by clientMu_; IPv4 senders as v4-mapped
  bool hasClient_ = false;  // guarded by clientMu_

  std::mutex parserMu_;
  hostReassembler reasm_;  // guarded by parserMu_

  std::mutex writeMu_;  // one send at a time on conn_

  serialEngine* serial_ = nullptr;
  ambeConversion* conv_ = nullptr;
};

std::unique_ptr<udpServer> newUDPServer(std::string name, uint8_t channel, int32_t port,
                                        rateSlot& ratep);

}  // namespace duskvale
