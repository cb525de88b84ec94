/*
 * Builds one UDP server for each channel and leads calls that name a channel byte to that
 * channel's server. Sending and gain lookup both go through forChannel, so a byte that is no
 * channel is handled there once, as a null pointer.
 */
#include "host/channel_servers.h"

#include <string>

namespace duskvale {

channelServers::channelServers(chipLink& serial, ambeConversion& conv, socketOpener openSocket) {
  std::array<int32_t, kChannelCount> ports;
  {
    // Held just for copying the ports, so the servers are built without infoMu.
    readerLock lock(infoMu);
    ports = {info.udpPort1, info.udpPort2, info.udpPort3};
  }
  for (size_t i = 0; i < kChannelCount; ++i) {
    servers_[i] = std::make_unique<udpServer>("udpServer" + std::to_string(i + 1), kChannels[i],
                                              ports[i], serial, conv, *this, openSocket);
  }
}

udpServer* channelServers::forChannel(uint8_t ch) {
  const std::optional<size_t> i = channelIndex(ch);
  return i ? servers_[*i].get() : nullptr;
}

const udpServer* channelServers::forChannel(uint8_t ch) const {
  const std::optional<size_t> i = channelIndex(ch);
  return i ? servers_[*i].get() : nullptr;
}

void channelServers::sendToHost(uint8_t channel, std::span<const uint8_t> p) {
  if (udpServer* s = forChannel(channel)) s->SendTo(p);
}

int8_t channelServers::outputGain(uint8_t channel) const {
  const udpServer* s = forChannel(channel);
  return s != nullptr ? s->gainOut() : 0;
}

}  // namespace duskvale
