// Frame conversion between host framing and device framing, and the routing of what the chip
// sends back to the host it belongs to.
//
// One ambeConversion exists. `toAMBE3KMode1` runs on the channel servers' threads (several at
// once; it only reads its links). `toHost`, `toHostSpeech` and `sendByCurrentChannel` run only
// on the serial reader thread. The links are not owned; they outlive the converter.
#pragma once

#include <cstdint>

#include "packet/packet.h"
#include "settings/info.h"
#include "voice/links.h"

namespace duskvale {

// The device-framing copy of host packet `p` (at least 4 bytes, at most 330): channel field `ch`
// inserted at byte 4, length field one more. Pure; any thread.
packet withChannel(const packet& p, uint8_t ch);
// The host-framing copy of device packet `p` (at least 6 bytes): channel field removed, length
// field one less. Pure; any thread.
packet withoutChannel(const packet& p);

class ambeConversion {
 public:
  // `ser` is the way to the chip, `hosts` the way to the three channels' hosts.
  ambeConversion(chipLink& ser, hostLink& hosts) : ser_(ser), hosts_(hosts) {}
  ambeConversion(const ambeConversion&) = delete;
  ambeConversion& operator=(const ambeConversion&) = delete;

  // Host packet -> chip: inserts channel field `ch` at byte 4, length + 1, writes it for `ch`.
  void toAMBE3KMode1(const packet& p, uint8_t ch);
  // Chip channel-data packet -> host: removes the channel field, length - 1, routes by it.
  void toHost(const packet& p);
  // The same for a speech packet, with the output gain of the channel it goes to.
  void toHostSpeech(const packet& p);
  // A control reply of the chip -> the host of the channel the chip last confirmed
  // (info.currentChannel): the chip's control replies carry no channel field.
  void sendByCurrentChannel(const packet& p) EXCLUDES(infoMu);
  // A control reply of the chip -> the host of `channel`, which asked for it.
  void sendReplyTo(uint8_t channel, const packet& p) { hosts_.sendToHost(channel, p.bytes()); }

 private:
  chipLink& ser_;
  hostLink& hosts_;
};

}  // namespace duskvale
