#include "host/udp_server.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "debuglog/packet_log.h"
#include "settings/config_text.h"
#include "settings/live.h"
#include "voice/gain.h"

namespace duskvale {

namespace {

constexpr size_t kReceiveBufferSize = 4096;  // bytes; the rest of a longer datagram is lost

// Whether the allow list of `info` lets `source` in, as this thread's copy of it holds it: no
// lock per datagram, and a reload's list from the next datagram on.
bool allowed(const in6_addr& source) EXCLUDES(infoMu) {
  return allows(liveView(), source.s6_addr);
}

// The address of `a` alone, as the allow list and the limits of lines about senders key it.
ipAddress ipOf(const udpAddress& a) {
  ipAddress address;
  std::memcpy(address.data(), a.sin6_addr.s6_addr, address.size());
  return address;
}

// "192.0.2.10 port 40000".
std::string hostText(const udpAddress& a) {
  return addressText(ipOf(a)) + " port " + std::to_string(ntohs(a.sin6_port));
}

}  // namespace

udpServer::udpServer(std::string serverName, uint8_t serverChannel, int32_t serverPort,
                     chipLink& serial, ambeConversion& conv, hostLink& hosts,
                     socketOpener openSocket)
    : name(std::move(serverName)),
      channel(serverChannel),
      port(serverPort),
      openSocket_(std::move(openSocket)),
      serial_(serial),
      conv_(conv),
      hosts_(hosts) {}

udpServer::~udpServer() = default;

failure udpServer::listen() {
  if (port < 0 || port > 65535) return error{"invalid port " + std::to_string(port)};
  if (conn_.load() != nullptr) {
    return error{"already listening on UDP port " + std::to_string(port)};
  }
  std::unique_ptr<datagramSocket> opened;
  if (failure err = openSocket_(static_cast<uint16_t>(port), opened)) return err;
  socket_ = std::move(opened);
  conn_.store(socket_.get(), std::memory_order_release);
  return std::nullopt;
}

void udpServer::run() {
  if (!listenUntilServed()) return;
  // Port 0 lets the system pick one, which no host knows unless it is said.
  if (port == 0) {
    consoleLine(name + ": listening on UDP port " + std::to_string(localPort()) +
                ", the system's pick for port 0");
  }
  std::array<uint8_t, kReceiveBufferSize> buf;
  while (!stopping_.load()) receiveOne(buf);
  work_.waiting();
}

// A port that another program holds at start may be let go later (a client of the chip's
// library that binds the same port number, a daemon not yet gone): it is tried again every
// listenRetry_ until it is served. Said once when it fails and once when it is served at last.
bool udpServer::listenUntilServed() {
  failure err = listen();
  if (!err) {
    listen_.store(listenState::listening);
    return true;
  }
  consoleLine(name + ": cannot listen on UDP port " + std::to_string(port) + ": " + err->text);
  // The outcome first: whoever sees the error offered then sees the outcome too.
  listen_.store(listenState::failed);
  serverErr_.offer(*err);
  if (port < 0 || port > 65535) return false;  // no such port: nothing to wait for
  for (;;) {
    {
      std::unique_lock lock(retryMu_);
      retryWake_.wait_for(lock, listenRetry_, [this] { return stopping_.load(); });
    }
    if (stopping_.load()) return false;
    if (listen()) continue;
    listen_.store(listenState::listening);
    consoleLine(name + ": listening on UDP port " + std::to_string(port) + " at last");
    return true;
  }
}

void udpServer::stop() {
  stopping_.store(true);
  {
    // Taken and let go so that a retry that has just found stopping_ false is already waiting
    // when it is woken.
    std::lock_guard lock(retryMu_);
  }
  retryWake_.notify_all();
  // Wakes a receive blocked on the socket; it returns at once from then on.
  if (datagramSocket* sock = conn_.load(std::memory_order_acquire)) sock->shutdown();
}

void udpServer::receiveOne(std::span<uint8_t> buf) {
  datagramSocket* sock = conn_.load(std::memory_order_acquire);
  if (sock == nullptr) return;
  work_.waiting();
  const std::optional<datagramIn> in = sock->receive(buf);
  work_.working();
  if (!in || stopping_.load()) return;               // a failed receive is followed by the next one
  channelCounts& counts = channelCounters(channel);  // this thread is their one writer
  countOwn(counts.datagramsIn);
  if (const uint32_t dropped = kernelDrops_.newDrops(in->kernelDrops); dropped != 0) {
    countOwn(counts.droppedAtLimit, dropped);
  }
  const udpAddress& sender = in->from;
  if (!allowed(sender.sin6_addr)) {
    countOwn(counts.refusedSenders);
    sayRefused(sender);
    if (shouldDebug()) logRefused(sender);
    return;
  }
  // Storing the same address again would change nothing that SendTo could see, so the writer
  // lock (and the cache line it takes from the threads that send) is only taken for a new
  // sender.
  if (!storedClient_ || !sameSender(storedClient_->first, sender) ||
      !sameSender(storedClient_->second, in->local)) {
    writerLock lock(clientMu_);
    client_ = sender;
    clientLocal_ = in->local;
    hasClient_ = true;
    storedClient_.emplace(sender, in->local);
  }
  stampNow(counts.lastFromHostNs);
  const auto datagram = std::span<const uint8_t>(buf.data(), in->size);
  const bool debug = shouldDebug();
  if (debug) {
    syslog.printHex(lineKind::fromHost, logKey(), {"From ", name}, sender, "    :", datagram,
                    in->fullSize);
  }
  if (datagram.size() < 2) {  // a lone byte never reaches the reassembler
    if (debug) {
      logDropped(fromText(sender), channel,
                 datagram.empty() ? dropReason::emptyDatagram : dropReason::loneByte, datagram);
    }
    return;
  }
  converterControl(datagram, sender);
}

std::string udpServer::fromText(const udpAddress& sender) const {
  return name + " from " + hostText(sender);
}

// A host that gets no answer because of the allow list is told apart from a dead chip on the
// console too, with how many of its datagrams were refused since the last line about it.
void udpServer::sayRefused(const udpAddress& sender) {
  const std::optional<uint64_t> n = refusedConsole_.take(ipOf(sender), perKeyLimit::clock::now());
  if (!n) return;
  consoleLine("Refused sender not on SECURITY.allowfrom:",
              hostText(sender) + " on " + name + ", " +
                  (*n == 1 ? std::string("1 datagram")
                           : std::to_string(*n) + " datagrams since the last line"));
}

// Names the refused sender, so that "check the address the board sees" can be followed from
// the log; once a second per address at most, whatever a flood sends.
void udpServer::logRefused(const udpAddress& sender) {
  if (!refusedLines_.allow(ipOf(sender), perKeyLimit::clock::now())) return;
  syslog.println("Refused " + name + " :datagram from " + hostText(sender) +
                 ", not on SECURITY.allowfrom");
}

// Counted always; the debug line names the sender whose unfinished packet it was, since the
// server alone does not tell which of its senders lost its ends.
void udpServer::dropPartial(senderReassembly::dropReason reason, const udpAddress& sender,
                            std::span<const uint8_t> partial) {
  channelCounts& counts = channelCounters(channel);
  const bool stale = reason == senderReassembly::dropReason::stale;
  countOwn(stale ? counts.staleDropped : counts.incompleteDropped);
  if (!shouldDebug()) return;
  logDropped(fromText(sender), channel, stale ? dropReason::stale : dropReason::incomplete,
             partial);
}

void udpServer::logLeftOver(const udpAddress& sender, uint64_t stray) {
  if (stray > 0) logStray(fromText(sender), channel, stray);
  const std::span<const uint8_t> held = reasm_.heldFor(sender);
  if (!held.empty()) logHeld(fromText(sender), channel, held);
}

void udpServer::converterControl(std::span<const uint8_t> datagram, const udpAddress& from) {
  // Only this server's thread takes parserMu_, so one hold per datagram looks the same to
  // every other thread as one hold per byte.
  mutexLock lock(parserMu_);
  // Every byte thrown away is either a partial packet, said by dropPartial, or a stray byte,
  // said after the datagram.
  const uint64_t discardedBefore = reasm_.discarded();
  uint64_t partialBytes = 0;
  reasm_.feed(
      from, datagram, now_,
      [this](std::span<const uint8_t> bytes) {
        parserMu_.assertHeld();  // feed calls back while this function holds it
        packet p(bytes);
        dispatch(p);
      },
      [&](senderReassembly::dropReason reason, const udpAddress& owner,
          std::span<const uint8_t> partial) {
        partialBytes += partial.size();
        dropPartial(reason, owner, partial);
      });
  if (shouldDebug()) logLeftOver(from, reasm_.discarded() - discardedBefore - partialBytes);
}

void udpServer::dispatch(packet& p) {
  switch (typeByte(p.data())) {
    case kTypeControl:
      handleControl(p);
      break;
    case kTypeChannel:
      conv_.toAMBE3KMode1(p, channel);
      break;
    case kTypeSpeech:
      sampler(p, gainIn());
      conv_.toAMBE3KMode1(p, channel);
      break;
    default:
      // Not a packet type a host may send.
      if (shouldDebug()) logDropped(name, channel, dropReason::unknownType, p.bytes());
      break;
  }
}

void udpServer::SendTo(std::span<const uint8_t> p) {
  udpAddress to, from;
  bool hasClient = true;
  {
    readerLock lock(clientMu_);
    if (!hasClient_) {
      count(channelCounters(channel).answersWithoutClient);
      hasClient = false;
    } else {
      to = client_;
      from = clientLocal_;
    }
  }
  if (!hasClient) {
    if (shouldDebug()) logDropped(name, channel, dropReason::noHost, p);
    return;
  }
  datagramSocket* sock = conn_.load(std::memory_order_acquire);
  if (sock == nullptr) {
    if (shouldDebug()) logDropped(name, channel, dropReason::notListening, p);
    return;
  }
  if (shouldDebug()) syslog.printHex(lineKind::toHost, logKey(), {"To host ", name}, to, " :", p);
  count(channelCounters(channel).answersToHost);
  stampNow(channelCounters(channel).lastToHostNs);
  mutexLock lock(writeMu_);
  sock->sendTo(p, to, from);
}

std::optional<udpAddress> udpServer::client() const {
  readerLock lock(clientMu_);
  if (!hasClient_) return std::nullopt;
  return client_;
}

uint16_t udpServer::localPort() const {
  const datagramSocket* sock = conn_.load(std::memory_order_acquire);
  return sock != nullptr ? sock->localPort() : 0;
}

}  // namespace duskvale
