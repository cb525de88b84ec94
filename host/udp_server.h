// A channel server: the host-facing end of one of the chip's three channels.
//
// Each server listens on its own UDP port. The sender of the last accepted datagram is its
// client. Threads:
//   - `run` is the server's own thread: it receives, reassembles (under parserMu, held for a
//     whole datagram) and carries each host packet to its end synchronously (host control,
//     gain, frame conversion). Nothing else takes parserMu. A packet split over datagrams is
//     joined from its own sender's datagrams only (host/sender_reassembly.h).
//   - `SendTo` may be called from any thread (the server's own, and the serial reader).
// Locks: parserMu is the only lock held while others are taken; clientMu and writeMu are
// leaves. gainIn, gainOut and the socket are single values read and written atomically.
// The links and the converter given to the constructor are not owned and are only used once
// a datagram comes; the socket comes from the opener (a real UDP socket by default).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "debuglog/per_key_limit.h"
#include "health/counters.h"
#include "health/liveness.h"
#include "host/datagram_socket.h"
#include "host/sender_reassembly.h"
#include "packet/packet.h"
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
  udpServer(std::string name, uint8_t channel, int32_t port, chipLink& serial, ambeConversion& conv,
            hostLink& hosts, socketOpener openSocket = openUDPSocket);
  udpServer(const udpServer&) = delete;
  udpServer& operator=(const udpServer&) = delete;
  ~udpServer();

  // The server thread's body: listens, then receives for ever. A listen that fails is
  // reported on the console and in serverErr once, and tried again every kListenRetry until
  // it succeeds, which is said too. Returns only after `stop`, or at once for a port number
  // that no port has.
  void run();

  // How far `run` has got with its socket (failed: for now; it is tried again). Set by the
  // server thread, read by any.
  enum class listenState : uint8_t { notYet, listening, failed };
  // Between attempts to listen on a port that could not be had: the port comes back soon after
  // whatever held it lets go, and an attempt costs one failed bind.
  static constexpr std::chrono::seconds kListenRetry{3};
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

  // Feeds every byte of a datagram from `from` to that sender's reassembler. A single stray
  // byte left over from the sender's datagram before is dropped first, and so is a partial
  // packet when this datagram begins with a whole one, or when it waited too long: a packet at
  // the head of a datagram is always recognised (hostReassembler::startDatagram).
  void converterControl(std::span<const uint8_t> datagram, const udpAddress& from = {})
      EXCLUDES(parserMu_);

  // Sends `p` as one datagram to the client; dropped when there is no client or socket.
  // Never called with infoMu held.
  void SendTo(std::span<const uint8_t> p) EXCLUDES(clientMu_, writeMu_, infoMu);

  // Host control: one complete control packet from this server's host (host_control.cpp).
  // Rate parameters are kept in this channel's slot of `info` and become the chip's channel
  // initialisation, whose verdict on the rate the host is told; gains are kept here; a reset is
  // played out on this channel alone; anything else goes to the chip behind a preamble that selects
  // this channel. Answers go to this server's client.
  void handleControl(const packet& p) EXCLUDES(infoMu);

  // How long a rate-parameter packet waits for the chip's verdict on the rate before the host
  // is answered without it. A host may give up on an answer after 20 ms: half of that waits for
  // the verdict, which comes in time in all but the worst order of a busy line, and the other
  // half is left for this thread's wake-up and the way to the host (the times of each are in
  // docs/performance.md, "The rate verdict's wait").
  static constexpr std::chrono::milliseconds kRateVerdictWait{10};

  // Gains in dB for speech from the host (in) and back to it (out), as its gain field set them.
  // Any thread; host control sets them on the server's thread.
  int8_t gainIn() const { return gainIn_.load(); }
  int8_t gainOut() const { return gainOut_.load(); }
  void setGains(int8_t in, int8_t out) {
    gainIn_.store(in);
    gainOut_.store(out);
  }

  // The error of a listen that failed, once one has (the first; later ones are not kept).
  const errorQueue& serverErr() const { return serverErr_; }

  // The port the socket is bound to (useful when `port` is 0), or 0 before listening.
  uint16_t localPort() const;
  // The client: the sender of the last accepted datagram (IPv4 as v4-mapped); none before the
  // first. Any thread.
  std::optional<udpAddress> client() const EXCLUDES(clientMu_);

  // A sender that the allow list refuses gets a console line at most this often.
  static constexpr std::chrono::minutes kRefusedConsoleInterval{10};

  const std::string name;
  const uint8_t channel;
  const int32_t port;

 // What only tests and fuzzers set: host/udp_server_test_hooks.h.
  struct testHooks;

 private:
  // run's listen, tried again until it succeeds: false when `stop` came first.
  bool listenUntilServed();
  // Hands one complete host packet on by its type byte.
  void dispatch(packet& p) REQUIRES(parserMu_);
  // Puts this server's channel back to its start values, as a chip does after a reset, and
  // tells the host it is ready.
  void resetChannel() EXCLUDES(infoMu);
  // The chip's initialisation of this channel, with the rate stored in its slot.
  void initMode() EXCLUDES(infoMu);
  // A control packet the chip answers: to the chip behind the channel preamble, its channel
  // fields naming this server's channel; dropped (with a debug-log line) when it names a
  // channel a single-channel chip lacks or acts on the whole chip.
  void forwardControl(const packet& p) EXCLUDES(infoMu);
  // Keeps the rate parameters among the fields of a control packet on its way to the chip.
  void keepRates(const packet& p) EXCLUDES(infoMu);
  // initMode, and the host told what the chip made of the rate (rateAnswer): waits on this
  // server's thread for the chip's answer until kRateVerdictWait.
  void answerRate() EXCLUDES(infoMu);
  // The console line and the debug-log line for a datagram the allow list refused, each
  // within its own limit per address. Server thread only.
  void sayRefused(const udpAddress& sender);
  // This server's key for the limits of its debug-log lines: 0 to 2 by channel.
  size_t logKey() const { return channel >= kChannel0 ? channel - kChannel0 : 0; }
  // The debug-log line of a refused datagram. Server thread only.
  void logRefused(const udpAddress& sender);
  // Counts a partial packet of `sender` dropped unfinished, and writes its debug-log line.
  // Server thread only.
  void dropPartial(senderReassembly::dropReason reason, const udpAddress& sender,
                   std::span<const uint8_t> partial);
  // The debug-log lines of what a datagram of `sender` left behind: `stray` bytes that began no
  // packet, and a packet cut short that waits for the rest. Server thread only, debugging on.
  void logLeftOver(const udpAddress& sender, uint64_t stray) REQUIRES(parserMu_);
  // "udpServer2 from 192.0.2.10 port 40000": where a host's packet was dropped.
  std::string fromText(const udpAddress& sender) const;

  std::atomic<int8_t> gainIn_{0};
  std::atomic<int8_t> gainOut_{0};
  errorQueue serverErr_;

  std::chrono::milliseconds rateVerdictWait_ = kRateVerdictWait;  // server thread only
  std::chrono::milliseconds listenRetry_ = kListenRetry;          // server thread only
  // The wait between attempts to listen, which `stop` cuts short. retryMu_ guards nothing of
  // its own (stopping_ is atomic); a leaf.
  std::mutex retryMu_;
  std::condition_variable retryWake_;
  const socketOpener openSocket_;
  std::unique_ptr<datagramSocket> socket_;      // set once by listen, before conn_ publishes it
  std::atomic<datagramSocket*> conn_{nullptr};  // the listening socket, published once
  std::atomic<bool> stopping_{false};
  std::atomic<listenState> listen_{listenState::notYet};
  workCount work_;  // moved by the server thread

  mutable sharedMutex clientMu_;
  udpAddress client_ GUARDED_BY(clientMu_){};  // IPv4 senders as v4-mapped
  // The local address the client sent its last datagram to, which answers leave from.
  udpAddress clientLocal_ GUARDED_BY(clientMu_){};
  bool hasClient_ GUARDED_BY(clientMu_) = false;
  // Server thread only: the client and its local address as this thread last stored them. The
  // server thread is the only writer of client_, so it compares against its own copy and takes
  // clientMu_ as writer only for a new sender or a new local address.
  std::optional<std::pair<udpAddress, udpAddress>> storedClient_;
  kernelDropTracker kernelDrops_;  // server thread only: the socket's drops counted so far
  perKeyLimit refusedLines_;       // server thread only: refused senders' debug lines
  // Server thread only: refused senders' console lines, one per address in ten minutes.
  perKeyLimit refusedConsole_{kRefusedConsoleInterval};

  mutex parserMu_;  // held for the whole handling of a datagram, dispatch included
  senderReassembly reasm_ GUARDED_BY(parserMu_);
  std::function<senderReassembly::clock::time_point()> now_ = senderReassembly::clock::now;

  mutex writeMu_;  // one send at a time on the socket; a leaf lock

  chipLink& serial_;
  ambeConversion& conv_;
  hostLink& hosts_;
};

}  // namespace duskvale
