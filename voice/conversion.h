// Frame conversion between host framing and device framing, with routing by channel.
//
// One ambeConversion exists. `toAMBE3KMode1` runs on the channel servers' threads (several at
// once; it only reads `ser`). `toHost` and `toHostSpeech` run only on the serial reader
// thread, which alone uses `gain`. The references given to `link` are not owned.
#pragma once

#include <cstdint>

#include "packet/packet.h"

namespace duskvale {

class udpServer;
class serialEngine;

// The device-framing copy of host packet `p` (at least 4 bytes, at most 330): channel field `ch`
// inserted at byte 4, length field one more. Pure; any thread.
packet withChannel(const packet& p, uint8_t ch);
// The host-framing copy of device packet `p` (at least 6 bytes): channel field removed, length
// field one less. Pure; any thread.
packet withoutChannel(const packet& p);

class ambeConversion {
 public:
  void link(udpServer& u1, udpServer& u2, udpServer& u3, serialEngine& ser);

  // Host packet -> chip: inserts channel field `ch` at byte 4, length + 1, writes it.
  void toAMBE3KMode1(const packet& p, uint8_t ch);
  // Chip channel-data packet -> host: removes the channel field, length - 1, routes by it.
  void toHost(const packet& p);
  // The same for a speech packet, with the target server's output gain.
  void toHostSpeech(const packet& p);

  // Applies `gain` to a host speech packet in place.
  packet& sampler(packet& p);

 private:
  udpServer* route(uint8_t ch) const;

  int8_t gain = 0;  // reader thread only
  udpServer* u1 = nullptr;
  udpServer* u2 = nullptr;
  udpServer* u3 = nullptr;
  serialEngine* ser = nullptr;
};

}  // namespace duskvale
