// The two packet reassemblers: bytes in, whole packets out.
//
// The chip's byte stream (device framing, over the serial line) and the hosts' datagrams (host
// framing, over UDP) each have one rule for how bytes become packets, and it is kept here and
// nowhere else: the daemon, the chip simulator, the fuzz targets, the tests, the benchmarks and
// the client all reassemble through these classes.
//
// A reassembler is a plain value with no I/O, no lock and no allocation; one thread uses it at a
// time (an owner that shares it guards it). A completed packet is handed out as a view into the
// reassembler's own buffer, valid until the next byte is given to it.
//
// The daemon's two collect into a buffer of 331 bytes and wrap the index to 0 when it reaches
// 331, before the test for a complete packet, so the longest packet they complete is 330 bytes
// (length field 326); a longer one is lost whole and the byte after its 331st is taken as a
// possible start byte. They differ in how they throw away bytes that cannot begin a packet:
//   - chip side: a byte other than the start byte is dropped at once, alone, so a start byte
//     right after stray bytes begins a packet; a header whose length high byte is above 1 is
//     dropped as soon as that byte arrives;
//   - host side: the header is first tested at its second byte, so stray bytes go two at a time
//     (a start byte that follows an odd number of them goes with the last one).
//
// Every byte given to a reassembler ends up in exactly one of: a packet handed out, the bytes it
// holds (`held`), or the bytes it threw away (`discarded`). A reader that expects a clean stream
// asserts that `discarded` stays 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "packet/packet.h"

namespace duskvale {

namespace detail {

// What both reassemblers share: the buffer, its index, the count of bytes thrown away, and the
// bulk path. `Derived` supplies push(uint8_t), the one-byte step.
template <class Derived, size_t BufferSize>
class reassemblerBase {
 public:
  static_assert(BufferSize > kHeaderSize, "the buffer must hold at least a header");

  // Every byte of `bytes`, in order, exactly as push() one at a time would take them; calls
  // onPacket(std::span<const uint8_t>) for each packet completed, as soon as its last byte is
  // in (onPacket gives this reassembler no bytes). Once a packet's length is in, the bytes
  // before its last one (or before the one that wraps the index) only land in the buffer, so
  // they are copied in one go and only that last byte takes the step.
  template <class F>
  void feed(std::span<const uint8_t> bytes, F&& onPacket) {
    while (!bytes.empty()) {
      const size_t quiet = held_ < kLengthKnown ? 0 : onlyStored(bytes.size());
      if (quiet != 0) {  // a header byte, or a packet's last: no call to copy nothing
        std::memcpy(buf_.data() + held_, bytes.data(), quiet);
        held_ += quiet;
      }
      const std::span<const uint8_t> p = self().push(bytes[quiet]);
      if (!p.empty()) onPacket(p);
      bytes = bytes.subspan(quiet + 1);
    }
  }

  // Throws away the bytes of an unfinished packet (they count as discarded).
  void reset() { drop(); }

  // Bytes of an unfinished packet held now: 0 between packets.
  size_t held() const { return held_; }
  // Those bytes, valid until the next byte is given.
  std::span<const uint8_t> heldBytes() const { return {buf_.data(), held_}; }
  // Bytes thrown away since construction.
  uint64_t discarded() const { return discarded_; }

 protected:
  // The header's first three bytes: start byte and length, tested by the time they are held.
  static constexpr size_t kLengthKnown = 3;

  void drop() {
    discarded_ += held_;
    held_ = 0;
  }

  // Called as the length's second byte `b` arrives (3 bytes held, the header's tests passed).
  // The total is kept rather than read back from buf_ for every later test: a two-byte load of
  // bytes just stored one at a time would wait for both stores to land.
  void lengthIn(uint8_t b) { total_ = (static_cast<size_t>(buf_[1]) << 8 | b) + kHeaderSize; }

  // With the length in: how many of the next `avail` bytes only land in the buffer. That is every
  // byte before the one that completes the packet, or before the one that reaches the end of the
  // buffer when the packet is too long to complete.
  size_t onlyStored(size_t avail) const {
    const size_t end = total_ < BufferSize ? total_ : BufferSize;
    // held_ < end whenever the length is in (push completes or drops the packet first), but the
    // compiler cannot see that; without the test it finds a wrapped size for the copy.
    const size_t room = held_ < end ? end - held_ : 1;
    return (avail < room ? avail : room) - 1;
  }

  std::array<uint8_t, BufferSize> buf_{};
  size_t held_ = 0;   // the write index into buf_, which is also the number of bytes held
  size_t total_ = 0;  // the held packet's total size; set once 3 bytes are held
  uint64_t discarded_ = 0;

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace detail

// The chip side, for the byte stream of the serial line. `BufferSize` is the daemon's 331 bytes
// in `chipReassembler`; `chipLineReassembler` below has room for one byte more.
template <size_t BufferSize>
class basicChipReassembler
    : public detail::reassemblerBase<basicChipReassembler<BufferSize>, BufferSize> {
 public:
  // One byte; the packet it completes, or an empty span.
  std::span<const uint8_t> push(uint8_t b) {
    this->buf_[this->held_] = b;
    // A packet too long for the buffer: its bytes are lost, and the next byte starts afresh.
    if (++this->held_ == BufferSize) this->drop();
    if (this->buf_[0] != kStartByte) {
      this->drop();
      return {};
    }
    // With fewer than two bytes held, buf_[1] is left over from an earlier packet.
    if (this->buf_[1] > 1) {
      if (this->held_ >= 2) this->drop();
      return {};
    }
    if (this->held_ == this->kLengthKnown) this->lengthIn(b);
    if (this->held_ < kHeaderSize || this->held_ < this->total_) return {};
    this->held_ = 0;
    return {this->buf_.data(), this->total_};
  }
};

// The daemon's chip-side reassembler (the serial reader's), and the chip simulator's.
using chipReassembler = basicChipReassembler<kReassemblySize>;

// The chip's rules with room for the longest packet the daemon writes the chip, a 330-byte host
// data packet with its channel field: for tests and tools that read the daemon's side of the
// serial line and must see every packet it writes whole.
using chipLineReassembler = basicChipReassembler<kMaxPacket + 1>;

// Whether `datagram` begins with a whole packet of host framing that the host side would hand
// on: start byte, a length that passes the header test and fits both the buffer and the
// datagram, and a type a host may send (control, channel data, speech).
inline bool beginsWithWholePacket(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderSize || datagram[0] != kStartByte || datagram[1] >= 2) return false;
  const size_t total = (static_cast<size_t>(datagram[1]) << 8 | datagram[2]) + kHeaderSize;
  return total <= kMaxReassembledPacket && total <= datagram.size() && datagram[3] <= kTypeSpeech;
}

// The host side, for the datagrams of one sender to a channel server (the server keeps one per
// sender: host/sender_reassembly.h). A packet may span that sender's datagrams: the state carries
// over from one datagram to the next, unless the next begins with a whole packet.
class hostReassembler : public detail::reassemblerBase<hostReassembler, kReassemblySize> {
 public:
  // One byte; the packet it completes, or an empty span.
  std::span<const uint8_t> push(uint8_t b) {
    buf_[held_] = b;
    // The byte at index 330 stays, but the index wraps at once: a packet over 330 bytes is lost.
    if (++held_ > kMaxReassembledPacket) drop();
    // Tested from the second byte on, so stray bytes are thrown away two at a time.
    if (held_ >= 2 && (buf_[0] != kStartByte || buf_[1] >= 2)) {
      drop();
      return {};
    }
    if (held_ < kLengthKnown) return {};
    if (held_ == kLengthKnown) lengthIn(b);
    if (held_ < total_) return {};
    held_ = 0;
    return {buf_.data(), total_};
  }

  // Whether the bytes held are the beginning of a packet: a start byte and what has passed the
  // header test after it. A single stray byte waiting for its pair is not.
  bool holdsPartial() const { return held_ > 1 || (held_ == 1 && buf_[0] == kStartByte); }

  // Datagram `datagram` begins; true when that threw away a partial packet (its bytes count as
  // discarded).
  //
  // A single byte held from the datagram before, other than a start byte, is a stray byte
  // still waiting for the byte it goes with. Paired with this datagram's first byte it would
  // take a packet's start byte down with it; the rest of that packet would then go in pairs
  // too, and a packet of even length would leave its own last byte waiting in the same way for
  // the next datagram. After one datagram with an odd number of stray bytes, every speech
  // packet (326 bytes) sent alone in its datagram would be lost, and the channel would stay
  // deaf. So that byte is dropped here, and a packet at the head of a datagram is always
  // recognised.
  //
  // A partial packet held from before is the head of a packet split across datagrams, and this
  // datagram its continuation, unless the datagram begins with a whole packet: then the partial
  // was cut short (a host that sent a packet shorter than its length field), and finishing it
  // with this datagram's bytes would swallow the packet, or turn its start byte into a gain.
  // The partial goes, and the datagram is read afresh. Inside a datagram stray bytes still go
  // two at a time.
  bool startDatagram(std::span<const uint8_t> datagram) {
    // Without a branch for the stray byte: it runs ahead of every datagram and nearly always
    // drops nothing.
    const size_t stray = held_ == 1 && buf_[0] != kStartByte ? 1 : 0;
    discarded_ += stray;
    held_ -= stray;
    if (held_ == 0 || !beginsWithWholePacket(datagram)) return false;
    drop();
    return true;
  }

  // One whole datagram: startDatagram(), then feed().
  template <class F>
  void feedDatagram(std::span<const uint8_t> datagram, F&& onPacket) {
    startDatagram(datagram);
    feed(datagram, onPacket);
  }
};

}  // namespace duskvale
