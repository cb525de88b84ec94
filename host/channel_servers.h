// The three channel servers, and the way to their hosts that frame conversion and device
// control's replies take.
//
// Built once at start-up; the servers live as long as this object. `sendToHost` and
// `outputGain` may be called from any thread. The chip link and the converter are not owned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "host/datagram_socket.h"
#include "host/udp_server.h"
#include "voice/conversion.h"
#include "voice/links.h"

namespace duskvale {

class channelServers final : public hostLink {
 public:
  // udpServer1, 2 and 3 on channels 0x40, 0x41 and 0x42, their ports read from info under
  // its read lock. Opens nothing: each server listens when it runs. `conv` may be built after
  // this object, before the first datagram.
  channelServers(chipLink& serial, ambeConversion& conv, socketOpener openSocket = openUDPSocket)
      EXCLUDES(infoMu);

  // udpServer1 (n = 1) to udpServer3 (n = 3).
  udpServer& server(int n) { return *servers_[static_cast<size_t>(n - 1)]; }
  const udpServer& server(int n) const { return *servers_[static_cast<size_t>(n - 1)]; }
  // The server of channel `ch`, or none for any other byte.
  udpServer* forChannel(uint8_t ch);
  const udpServer* forChannel(uint8_t ch) const;

  void sendToHost(uint8_t channel, std::span<const uint8_t> p) override;
  int8_t outputGain(uint8_t channel) const override;

 private:
  std::array<std::unique_ptr<udpServer>, kChannelCount> servers_;
};

}  // namespace duskvale
