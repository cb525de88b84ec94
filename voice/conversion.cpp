/*
 * Inserts or removes the one-byte channel field behind the packet header and passes the result on.
 * Packets for the chip take the channel the caller names; packets for a host follow the channel
 * they carry or, for control replies, the one in shared state. Conversion works on a copy, so the
 * input stays as it was, and the converting methods check size and channel before they copy.
 */
#include "voice/conversion.h"

#include <cstring>

#include "debuglog/log.h"
#include "debuglog/packet_log.h"
#include "health/counters.h"
#include "voice/gain.h"

namespace duskvale {

namespace {

// Sets the length field of `q` to `v` modulo 65536, so a carry or borrow crosses into the high
// byte (00 FF + 1 is 01 00).
void setLengthField(packet& q, unsigned v) {
  q[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
  q[2] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

packet withChannel(const packet& p, uint8_t ch) {
  const size_t n = p.size();
  packet q;
  q.resize(n + 1);
  std::memcpy(q.data(), p.data(), kHeaderSize);
  q[kHeaderSize] = ch;
  std::memcpy(q.data() + kHeaderSize + 1, p.data() + kHeaderSize, n - kHeaderSize);
  setLengthField(q, lengthField(p.data()) + 1u);
  return q;
}

packet withoutChannel(const packet& p) {
  packet q;
  q.resize(p.size() - 1);
  std::memcpy(q.data(), p.data(), kHeaderSize);
  std::memcpy(q.data() + kHeaderSize, p.data() + kHeaderSize + 1, p.size() - kHeaderSize - 1);
  // 0x0100 + 0xFFFF is 0x100FF, which the field keeps as 00 FF; 0 becomes FF FF.
  setLengthField(q, lengthField(p.data()) + 0xFFFFu);  // - 1 modulo 65536
  return q;
}

void ambeConversion::toAMBE3KMode1(const packet& p, uint8_t ch) {
  const size_t n = p.size();
  // The reassemblers never deliver more than 330 bytes, so the result always fits.
  if (n < kHeaderSize || n + 1 > packet::kCapacity || !isChannel(ch)) return;
  countOwn(channelCounters(ch).packetsToChip);  // the channel server's thread is their writer
  const packet q = withChannel(p, ch);
  ser_.writeUnit({q.bytes()}, ch, 1);
}

void ambeConversion::toHost(const packet& p) {
  // Asks for one byte beyond header and channel field, so a 5-byte packet is dropped.
  if (p.size() < kHeaderSize + 2) {
    if (shouldDebug()) logDropped("chip", 0, dropReason::noChannelField, p.bytes());
    return;
  }
  const uint8_t ch = p[kHeaderSize];
  if (!isChannel(ch)) {
    if (shouldDebug()) logDropped("chip", ch, dropReason::noSuchChannel, p.bytes());
    return;
  }
  hosts_.sendToHost(ch, withoutChannel(p).bytes());
}

void ambeConversion::toHostSpeech(const packet& p) {
  if (p.size() < kHeaderSize + 2) {
    if (shouldDebug()) logDropped("chip", 0, dropReason::noChannelField, p.bytes());
    return;
  }
  const uint8_t ch = p[kHeaderSize];
  if (!isChannel(ch)) {
    if (shouldDebug()) logDropped("chip", ch, dropReason::noSuchChannel, p.bytes());
    return;
  }
  packet q = withoutChannel(p);
  // sampler changes q in place, in host framing. ch was read from p because q no longer holds it.
  sampler(q, hosts_.outputGain(ch));
  hosts_.sendToHost(ch, q.bytes());
}

void ambeConversion::sendByCurrentChannel(const packet& p) {
  uint8_t ch;
  {
    // The lock covers only the copy, so a slow send does not hold up writers of info.
    readerLock lock(infoMu);
    ch = info.currentChannel;
  }
  hosts_.sendToHost(ch, p.bytes());
}

}  // namespace duskvale
