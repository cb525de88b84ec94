#include "voice/conversion.h"

#include <cstring>

#include "device/serial_engine.h"
#include "host/udp_server.h"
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
  setLengthField(q, lengthField(p.data()) + 0xFFFFu);  // - 1 modulo 65536
  return q;
}

void ambeConversion::link(udpServer& s1, udpServer& s2, udpServer& s3, serialEngine& serial) {
  u1 = &s1;
  u2 = &s2;
  u3 = &s3;
  ser = &serial;
}

udpServer* ambeConversion::route(uint8_t ch) const {
  switch (ch) {
    case kChannel0:
      return u1;
    case kChannel1:
      return u2;
    case kChannel2:
      return u3;
    default:
      return nullptr;
  }
}

void ambeConversion::toAMBE3KMode1(const packet& p, uint8_t ch) {
  const size_t n = p.size();
  // The reassemblers never deliver more than 330 bytes, so the result always fits.
  if (n < kHeaderSize || n + 1 > packet::kCapacity) return;
  ser->write(withChannel(p, ch), ch);
}

void ambeConversion::toHost(const packet& p) {
  if (p.size() < kHeaderSize + 2) return;
  udpServer* target = route(p[kHeaderSize]);
  if (target == nullptr) return;  // no such channel: dropped without a word
  target->SendTo(withoutChannel(p));
}

void ambeConversion::toHostSpeech(const packet& p) {
  if (p.size() < kHeaderSize + 2) return;
  udpServer* target = route(p[kHeaderSize]);
  if (target == nullptr) return;  // `gain` stays as it was
  packet q = withoutChannel(p);
  gain = target->gainOut.load();
  target->SendTo(sampler(q));
}

packet& ambeConversion::sampler(packet& p) {
  return duskvale::sampler(p, gain);
}

}  // namespace duskvale
