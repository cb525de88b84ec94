// Host control: what a channel server does with a control packet from its host. Rate
// parameters and gains are kept by the daemon, a reset is played out on the host's own channel
// only, and everything else goes to the chip behind a preamble that selects the host's channel.
// The chip is shared: nothing a host sends may reset it, change its mode or reach another
// channel.
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "debuglog/log.h"
#include "debuglog/packet_log.h"
#include "host/udp_server.h"
#include "packet/channel_fields.h"
#include "packet/commands.h"

namespace duskvale {

namespace {

constexpr size_t kRateOffset = 5;  // the 12 rate bytes sit at 5..16
constexpr size_t kRateSize = std::tuple_size_v<rateSlot>;
static_assert(kRateSize == kRateBytes);

// Fields that act on the whole chip or on another channel than `own`.
bool reachesBeyond(uint8_t code, uint8_t own) {
  return code == kFieldReset || code == kFieldPacketMode || (isChannel(code) && code != own);
}

// Whether the chip, reading the packet field by field, could meet a field that resets it,
// changes its mode, turns parity on for every channel or selects another channel than `own`:
// 61 00 09 00 3F 00 34 ... would reset the shared chip behind a harmless-looking parity field.
// The walk follows the value lengths the daemon knows. Behind a code whose length it does not
// know, it cannot tell fields from values, so any byte that could be such a field counts as one.
bool reachesBeyondChannel(std::span<const uint8_t> p, uint8_t own) {
  for (size_t i = kHeaderSize; i < p.size();) {
    if (reachesBeyond(p[i], own)) return true;
    // Parity is the whole chip's: on, every other channel's packets would need a parity field.
    if (p[i] == kFieldParityMode && i + 1 < p.size() && p[i + 1] != 0x00) return true;
    std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len) {
      return std::any_of(p.begin() + i + 1, p.end(),
                         [own](uint8_t b) { return reachesBeyond(b, own); });
    }
    i += 1 + *len;
  }
  return false;
}

// The chip's status for the rate field in its answer to a channel's initialisation: the
// answer names each field in order with a status byte, the channel field with its code alone.
// Nothing when the answer holds no rate field.
std::optional<uint8_t> rateStatus(const packet& answer) {
  for (size_t i = kHeaderSize; i < answer.size(); i += isChannel(answer[i]) ? 1 : 2) {
    if (answer[i] == kFieldRateParams) {
      if (i + 1 >= answer.size()) return std::nullopt;
      return answer[i + 1];
    }
  }
  return std::nullopt;
}

}  // namespace

void udpServer::handleControl(const packet& p) {
  if (p.size() < kHeaderSize + 1) {  // no first field
    if (shouldDebug()) logDropped(name, channel, dropReason::tooShort, p.bytes());
    return;
  }
  switch (p[4]) {
    case kFieldRateParams:
      if (p.size() >= kRateOffset + kRateSize) {
        writerLock lock(infoMu);
        if (rateSlot* slot = rateSlotOf(info, channel)) {
          std::copy_n(p.begin() + kRateOffset, kRateSize, slot->begin());
        }
      }
      // Re-initialised and answered whatever the length: a short packet re-applies the stored
      // rate.
      answerRate();
      return;
    case kFieldReset:
    case kFieldPacketMode:
      resetChannel();
      return;
    case kFieldGain:
      // Gains are applied in software; the chip's own stay at 0 dB. A host waits for the
      // chip's confirmation, so the daemon gives it.
      if (p.size() > 6) {
        setGains(static_cast<int8_t>(p[5]), static_cast<int8_t>(p[6]));
        hosts_.sendToHost(channel, kGainAck);
      } else if (shouldDebug()) {
        logDropped(name, channel, dropReason::tooShort, p.bytes());
      }
      return;
    default:
      forwardControl(p);
      return;
  }
}

// To its own chip the host's only channel is 0x40; 0x41 and 0x42 name channels such a chip does
// not have, and what it would make of them its manual leaves open: the packet is dropped.
void udpServer::forwardControl(const packet& p) {
  if (reachesBeyondChannel(p.bytes(), kChannel0)) {
    if (shouldDebug()) logDropped(name, channel, dropReason::otherChannel, p.bytes());
    return;
  }
  packet mine = p;
  hostChannelToChip(mine.bytes(), channel);
  keepRates(mine);
  // The chip answers on whatever channel it last confirmed, so ours is selected first, in the
  // same unit as the packet; the preamble's answers are the daemon's, the packet's the host's.
  const std::array<uint8_t, 5> select = setChannelPacket(channel);
  serial_.writeUnit({select, kParityOff, select, mine.bytes()}, channel, 1);
}

// The host's own chip would tell it whether it took the rate, so the host is told what the
// chip made of it: its status for the rate field. A chip that has not answered by
// kRateVerdictWait (rateVerdictWait_) is taken to have taken it, as before the chip is found, so that a host that
// gives up on a slow answer is answered in time.
void udpServer::answerRate() {
  const auto deadline = std::chrono::steady_clock::now() + rateVerdictWait_;
  const std::optional<packet> answer =
      serial_.writeAndAwait(initPacket(channel, rateOf(channel)), channel, deadline);
  const std::optional<uint8_t> status = answer ? rateStatus(*answer) : std::nullopt;
  hosts_.sendToHost(channel, rateAnswer(status.value_or(0x00)));
}

// Rate parameters behind another field (its channel's, say) set the rate of this channel as
// well: kept, so that a chip restored after an outage gets them back.
void udpServer::keepRates(const packet& p) {
  for (size_t i = kHeaderSize; i < p.size();) {
    const std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len || i + 1 + *len > p.size()) return;
    if (p[i] == kFieldRateParams) {
      writerLock lock(infoMu);
      if (rateSlot* slot = rateSlotOf(info, channel)) {
        std::copy_n(p.begin() + i + 1, kRateSize, slot->begin());
      }
    }
    i += 1 + *len;
  }
}

// The daemon's own on the host's behalf: the host was answered already.
void udpServer::initMode() {
  serial_.writeUnit({initPacket(channel, rateOf(channel))}, channel, 0);
}

// A reset of the chip would take every channel down. The host sees what a chip of its own
// would do: the ready packet, then a channel back at its start values (gains 0 dB, the start
// rate); the other channels see nothing of it.
void udpServer::resetChannel() {
  setGains(0, 0);
  {
    writerLock lock(infoMu);
    if (rateSlot* slot = rateSlotOf(info, channel)) *slot = kDefaultRate;
  }
  hosts_.sendToHost(channel, kReadyPacket);
  initMode();
}

}  // namespace duskvale
