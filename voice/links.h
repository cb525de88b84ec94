// The two edges of the bridge, as the middle sees them. Frame conversion, reply routing and host
// control reach the chip and the hosts only through these, so the serial side (device/) and the
// UDP side (host/) never name each other, and a rule of the middle is tested with two small
// recording fakes. startup/bridge.cpp hands the real ones over at construction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "packet/packet.h"

namespace duskvale {

// The way to the chip. Any thread.
class chipLink {
 public:
  virtual ~chipLink() = default;
  // Writes `packets` in order as one unit: nothing of another writer falls between them, so a
  // channel preamble and the packet it selects the channel for reach the chip together.
  // `from` is the channel (0x40-0x42) they are written for, 0 for the daemon's own. The last
  // `hostsOwn` of them are the host's own packets: their answers go to that host whatever they
  // say, and they are what an outage counts as the host's lost packets. Those before are the
  // daemon's on the host's behalf (the channel preamble), answered to the daemon.
  virtual void writeUnit(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from,
                         size_t hostsOwn) = 0;
  // Writes `p` for channel `from` as a unit of its own and waits until `deadline` for the
  // chip's answer to that very packet, which then goes to no host. Nothing when the answer has
  // not come by then or `p` never reached the chip; a late answer is then the daemon's, as the
  // host was answered already. The packet counts as one of the host's own. The caller's thread waits: a channel server's, whose next packet should
  // not pass this one's answer anyway.
  virtual std::optional<packet> writeAndAwait(std::span<const uint8_t> p, uint8_t from,
                                              std::chrono::steady_clock::time_point deadline) = 0;
};

// The way to the hosts, one per channel. Any thread.
class hostLink {
 public:
  virtual ~hostLink() = default;
  // Sends `p` as one datagram to the client of `channel` (0x40-0x42); dropped when that
  // channel has no client yet, or for any other channel byte.
  virtual void sendToHost(uint8_t channel, std::span<const uint8_t> p) = 0;
  // The gain in dB that `channel`'s host set for speech on its way back to it; 0 for any
  // other channel byte.
  virtual int8_t outputGain(uint8_t channel) const = 0;
};

}  // namespace duskvale
