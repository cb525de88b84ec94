// Host control: what a channel server does with a control packet from its host. Rate
// parameters and gains are kept by the daemon, the packet-mode command never reaches the shared
// chip, and everything else goes to the chip behind a preamble that selects the host's channel.
#include <algorithm>
#include <array>
#include <mutex>

#include "device/serial_engine.h"
#include "host/udp_server.h"

namespace duskvale {

namespace {

// The daemon's own answer to a rate-parameter packet.
constexpr std::array<uint8_t, 6> kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};

constexpr size_t kRateOffset = 5;  // the 12 rate bytes sit at 5..16

}  // namespace

void udpServer::handleControl(const packet& p) {
  if (p.size() < kHeaderSize + 1) return;  // no first field
  switch (p[4]) {
    case kFieldRateParams:
      if (p.size() >= kRateOffset + ratep.size()) {
        std::unique_lock lock(infoMu);
        std::copy_n(p.begin() + kRateOffset, ratep.size(), ratep.begin());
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
      // The chip answers whatever channel it last confirmed, so select ours first.
      serial_->setChannel(channel);
      serial_->setParityOff();
      serial_->setChannel(channel);
      serial_->write(p);
      return;
  }
}

}  // namespace duskvale
