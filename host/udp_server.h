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
// The links and the converter given to the constructor are not owned and are only used once
// a datagram comes; the socket comes from the opener (a real UDP socket by default).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "debuglog/per_key_limit.h"
#include "health/counters.h"
#include "health/liveness.h"
#include "host/datagram_socket.h"
#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/error.h"
#include "settings/info.h"
#include "settings/mutex.h"
#include "voice/conversion.h"
#include "voice/links.h"

namespace duskvale {

class udpServer {
 public:
  // `serial` is the way to the chip for host control, `conv` takes the host's data packets,
  // `hosts` carries host control's answers back (to this server's own client).
  udpServer(std::string name, uint8_t channel, int32_t port, chipLink& serial,
            ambeConversion& conv, hostLink& hosts, socketOpener openSocket = openUDPSocket);
  udpServer(const udpServer&) = delete;
  udpServer& operator=(const udpServer&) = delete;
  ~udpServer();

  // The server thread's body: listens, then receives for ever. Returns only after a failed
  // listen, which it reports on the console and in serverErr, or after `stop`.
  void run();

  // How far `run` has got with its socket. Set by the server thread, read by any.
  enum class listenState : uint8_t { notYet, listening, failed };
  listenState listenOutcome() const { return listen_.load(); }
  // Whether `run` waits for a datagram or handles one (health/liveness.h): it waits on its
  // socket without a timeout, so an idle server is never woken; a watchdog reads it from any
  // thread.
  uint64_t liveness() const { return work_.count(); }

  // Opens the socket on `port` and publishes it. Server thread only.
  failure listen();
  // Receives and handles one datagram; `buf` is the reused 4096-byte receive buffer.
  void receiveOne(std::span<uint8_t> buf);
  // Makes `run` return: wakes a blocked receive and ends the loop. Any thread.
  void stop();

  // Feeds every byte of a datagram to the reassembler. A single stray byte left over from the
  // datagram before is dropped first, so a packet at the head of a datagram is always
  // recognised (hostReassembler::startDatagram).
  void converterControl(std::span<const uint8_t> datagram) EXCLUDES(parserMu_);

  // Sends `p` as one datagram to the client; dropped when there is no client or socket.
  // Never called with infoMu held.
  void SendTo(std::span<const uint8_t> p) EXCLUDES(clientMu_, writeMu_, infoMu);

  // Host control: one complete control packet from this server's host (host_control.cpp).
  // Rate parameters are kept in this channel's slot of `info` and become the chip's channel
  // initialisation; gains are kept here; a reset is played out on this channel alone; anything
  // else goes to the chip behind a preamble that selects this channel. Answers go to this
  // server's client.
  void handleControl(const packet& p) EXCLUDES(infoMu);

  // The port the socket is bound to (useful when `port` is 0), or 0 before listening.
  uint16_t localPort() const;

  // A sender that the allow list refuses gets a console line at most this often.
  static constexpr std::chrono::minutes kRefusedConsoleInterval{10};

  const std::string name;
  const uint8_t channel;
  const int32_t port;
  // Gains in dB for speech from the host (gainIn) and back to it (gainOut), as its gain field
  // set them.
  std::atomic<int8_t> gainIn{0};
  std::atomic<int8_t> gainOut{0};
  errorQueue serverErr;

 private:
  // Hands one complete host packet on by its type byte.
  void dispatch(packet& p) REQUIRES(parserMu_);
  // Puts this server's channel back to its start values, as a chip does after a reset, and
  // tells the host it is ready.
  void resetChannel() EXCLUDES(infoMu);
  // The chip's initialisation of this channel, with the rate stored in its slot.
  void initMode() EXCLUDES(infoMu);
  // The console line and the debug-log line for a datagram the allow list refused, each
  // within its own limit per address. Server thread only.
  void sayRefused(const udpAddress& sender);
  // This server's key for the limits of its debug-log lines: 0 to 2 by channel.
  size_t logKey() const { return channel >= kChannel0 ? channel - kChannel0 : 0; }
  void logRefused(const udpAddress& sender);

  const socketOpener openSocket_;
  std::unique_ptr<datagramSocket> socket_;    // set once by listen, before conn_ publishes it
  std::atomic<datagramSocket*> conn_{nullptr};  // the listening socket, published once
  std::atomic<bool> stopping_{false};
  std::atomic<listenState> listen_{listenState::notYet};
  workCount work_;  // moved by the server thread

  sharedMutex clientMu_;
  udpAddress client_ GUARDED_BY(clientMu_){};  // IPv4 senders as v4-mapped
  bool hasClient_ GUARDED_BY(clientMu_) = false;
  // Server thread only: the client as this thread last stored it. The server thread is the only
  // writer of client_, so it compares against its own copy and takes clientMu_ as writer only
  // for a new sender.
  std::optional<udpAddress> storedClient_;
  kernelDropTracker kernelDrops_;  // server thread only: the socket's drops counted so far
  perKeyLimit refusedLines_;       // server thread only: refused senders' debug lines
  // Server thread only: refused senders' console lines, one per address in ten minutes.
  perKeyLimit refusedConsole_{kRefusedConsoleInterval};


  mutex parserMu_;  // held for the whole handling of a datagram, dispatch included
  hostReassembler reasm_ GUARDED_BY(parserMu_);

  mutex writeMu_;  // one send at a time on the socket; a leaf lock

  chipLink& serial_;
  ambeConversion& conv_;
  hostLink& hosts_;
};

}  // namespace duskvale
