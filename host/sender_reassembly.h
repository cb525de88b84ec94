// A channel server's reassembly of its hosts' datagrams: one partial packet per sender.
//
// A packet may be split by a host over datagrams it sends back to back. Its head is kept as that
// sender's partial packet (address and port), and only that sender's next datagram can finish
// it: bytes of another sender never join it, so two hosts that share a port cannot corrupt each
// other's packets. A partial is dropped, and reported to the caller, when
//   - the sender's next datagram begins with a whole packet (hostReassembler::startDatagram):
//     "incomplete";
//   - it began more than kStaleAfter before the sender's next datagram: "stale";
//   - a sender leaves a partial packet when kSenders others hold one: the partial that began
//     first goes ("incomplete").
// Whole packets in a datagram, one or several, go out as they complete, as they always did.
//
// A plain value with no I/O, no lock and no allocation; one thread uses it at a time (the
// channel server's, under its parserMu). Packets handed out are views into a slot's buffer,
// valid during the call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "host/datagram_socket.h"
#include "packet/reassembler.h"

namespace duskvale {

class senderReassembly {
 public:
  using clock = std::chrono::steady_clock;

  // How long a partial packet waits for the rest: a host sends the pieces of a split packet
  // back to back, and this is ten of a host's 20 ms frame times, well above what a busy board
  // holds the server's thread up between two datagrams (docs/performance.md, "A partial
  // packet's wait"). A piece that comes later belongs to no packet still wanted.
  // The metrics' help text and the manual give it as 200 ms.
  static constexpr std::chrono::milliseconds kStaleAfter{200};
  // Senders whose partial packets are kept at once. A port has one host; a few more cover a host
  // that moved (a new source port) and a second one sent there by mistake.
  static constexpr size_t kSenders = 4;

  enum class dropReason : uint8_t { incomplete, stale };

  // One datagram of `from`. `now` (a callable giving a clock::time_point) is called only while
  // a partial packet is at stake, so whole-packet traffic reads no clock. Calls
  // onPacket(std::span<const uint8_t>) for each packet completed, in order, and
  // onDrop(dropReason, const udpAddress& sender, std::span<const uint8_t> bytes) for each
  // partial packet thrown away, before it goes.
  template <class Now, class OnPacket, class OnDrop>
  void feed(const udpAddress& from, std::span<const uint8_t> datagram, Now&& now,
            OnPacket&& onPacket, OnDrop&& onDrop) {
    clock::time_point at{};
    bool haveTime = false;
    auto timeNow = [&] {
      if (!haveTime) at = now();
      haveTime = true;
      return at;
    };
    slot& s = slotFor(from);
    hostReassembler& r = s.reassembler;
    if (r.holdsPartial() && timeNow() - s.began > kStaleAfter) {
      onDrop(dropReason::stale, s.owner, r.heldBytes());
      r.reset();
    }
    if (r.holdsPartial() && beginsWithWholePacket(datagram)) {
      onDrop(dropReason::incomplete, s.owner, r.heldBytes());
    }
    r.startDatagram(datagram);
    const size_t before = r.held();
    r.feed(datagram, onPacket);
    // A partial left now began in this datagram unless every byte of it went on the one
    // carried over.
    if (!r.holdsPartial()) return;
    if (before == 0 || r.held() != before + datagram.size()) s.began = timeNow();
    if (before == 0) keepRoomFor(s, onDrop);
  }

  // The bytes of `from`'s partial packet held for its next datagram; empty when none. Valid
  // until the next feed.
  std::span<const uint8_t> heldFor(const udpAddress& from) const {
    for (const slot& s : slots_) {
      if (s.reassembler.holdsPartial() && sameSender(s.owner, from)) {
        return s.reassembler.heldBytes();
      }
    }
    return {};
  }

  // Bytes thrown away by every slot: stray bytes and partial packets.
  uint64_t discarded() const {
    uint64_t n = 0;
    for (const slot& s : slots_) n += s.reassembler.discarded();
    return n;
  }

 private:
  struct slot {
    udpAddress owner{};
    clock::time_point began{};  // when the partial packet held began; meaningless without one
    hostReassembler reassembler;
  };

  // The slot of `from`'s partial packet, else one without a partial. There is always one: at
  // most kSenders of the kSenders + 1 slots hold a partial between datagrams.
  slot& slotFor(const udpAddress& from) {
    slot* free = nullptr;
    for (slot& s : slots_) {
      if (!s.reassembler.holdsPartial()) {
        if (free == nullptr) free = &s;
      } else if (sameSender(s.owner, from)) {
        return s;
      }
    }
    free->reassembler.reset();  // a stray byte of the sender before goes with it
    free->owner = from;
    return *free;
  }

  // `kept` has just begun holding a partial packet: when that makes one too many, the partial
  // of another sender that began first goes.
  template <class OnDrop>
  void keepRoomFor(const slot& kept, OnDrop& onDrop) {
    slot* oldest = nullptr;
    size_t holding = 0;
    for (slot& s : slots_) {
      if (!s.reassembler.holdsPartial()) continue;
      ++holding;
      if (&s != &kept && (oldest == nullptr || s.began < oldest->began)) oldest = &s;
    }
    if (holding <= kSenders || oldest == nullptr) return;
    onDrop(dropReason::incomplete, oldest->owner, oldest->reassembler.heldBytes());
    oldest->reassembler.reset();
  }

  // One slot more than the senders kept, for a datagram of a sender without a partial packet:
  // it may well leave none, and then nobody else's had to go.
  std::array<slot, kSenders + 1> slots_{};
};

}  // namespace duskvale
