// Host control: what a channel server does with a control packet from its host. Rate
// parameters and gains are kept by the daemon, the packet-mode command never reaches the shared
// chip, and everything else goes to the chip behind a preamble that selects the host's channel.
#include <algorithm>
#include <array>
#include <optional>

#include "device/serial_engine.h"
#include "host/udp_server.h"

namespace duskvale {

namespace {

// The daemon's own answer to a rate-parameter packet.
constexpr std::array<uint8_t, 6> kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};

constexpr size_t kRateOffset = 5;  // the 12 rate bytes sit at 5..16
constexpr size_t kRateSize = std::tuple_size_v<rateSlot>;

// Whether a control packet carries the packet-mode field anywhere the chip would read it as a
// field, not only first: 61 00 09 00 3F 00 34 ... would otherwise reset the shared chip's mode
// behind a harmless-looking parity field. The walk follows the value lengths the daemon knows
// and ends at the first code it does not know, whose length it cannot tell.
bool carriesPacketMode(const packet& p) {
  for (size_t i = kHeaderSize; i < p.size();) {
    if (p[i] == kFieldPacketMode) return true;
    std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len) return false;
    i += 1 + *len;
  }
  return false;
}

}  // namespace

void udpServer::handleControl(const packet& p) {
  if (p.size() < kHeaderSize + 1) return;  // no first field
  switch (p[4]) {
    case kFieldRateParams:
      if (p.size() >= kRateOffset + kRateSize) {
        writerLock lock(infoMu);
        std::copy_n(p.begin() + kRateOffset, kRateSize, ratep.begin());
      }
      // Acknowledged and re-initialised whatever the length: a short packet re-applies the
      // stored rate.
      SendTo(kRateAck);
      serial_->initMode(channel);
      return;
    case kFieldPacketMode:
      return;  // the chip is shared: no host may change its mode
    case kFieldGain:
      if (p.size() > 6) {
        gainIn.store(static_cast<int8_t>(p[5]));
        gainOut.store(static_cast<int8_t>(p[6]));
      }
      return;
    default:
      if (carriesPacketMode(p)) return;
      // The chip answers whatever channel it last confirmed, so select ours first.
      serial_->setChannel(channel);
      serial_->setParityOff();
      serial_->setChannel(channel);
      serial_->write(p);
      return;
  }
}

}  // namespace duskvale
