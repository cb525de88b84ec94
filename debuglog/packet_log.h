// The debug log's lines about packets: what went to the chip and came from it, and what was
// dropped and why, so that "why does my host get nothing" can be read from the log. Each is one
// line of its kind (debuglog/log.h), limited per channel (per reason and channel for drops).
//
// The serial side (device/) writes the chip's lines and the UDP side (host/) the hosts', each
// through these functions, so neither needs the other. Any thread. None of them asks whether
// debugging is on: every caller asks shouldDebug() first, once, and builds nothing when it is
// off. Never called with infoMu held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace duskvale {

// Why a packet went no further.
enum class dropReason : uint8_t {
  refusedSender,   // the sender is not on SECURITY.allowfrom
  otherChannel,    // a host's control packet holds a field that reaches beyond its own channel
  incomplete,      // a datagram ended inside a packet
  stale,           // the rest of a packet came too late to belong to it
  unknownType,     // a type byte that is neither control, channel data nor speech
  overOwedBound,   // more answers owed on a channel than the bound allows
  noSuchChannel,   // the chip named a channel that does not exist
  noHost,          // an answer for a channel that no host has sent to yet
  emptyDatagram,   // a datagram of no bytes
  loneByte,        // a datagram of one byte, too short to begin a packet
  tooShort,        // a control packet too short for its field (a gain packet without both gains)
  notListening,    // an answer for a channel server whose port is not served
  noChannelField,  // a chip data packet too short to hold its channel field
  portLost,        // the serial port is lost or stopped taking bytes
};
inline constexpr size_t kDropReasons = 14;

// "refused sender", "another channel's field", "incomplete", "stale", "unknown type", "over the
// owed bound", "no such channel", "no host yet", "empty datagram", "a single byte", "too short
// for its field", "port not served", "no channel field", "serial port lost".
std::string_view dropReasonText(dropReason r);

// "To chip   0x41 :<hex dump>"; `channel` 0x40-0x42, anything else is the daemon's own
// ("To chip   own  :").
void logToChip(uint8_t channel, std::span<const uint8_t> p);

// "From chip 0x41 :<hex dump>"; `channel` as the packet names it or as whose answer it is,
// anything else "From chip none :" (a control packet nobody is owed) or the daemon's own
// ("From chip own  :") when `own` is set.
void logFromChip(uint8_t channel, bool own, std::span<const uint8_t> p);

// "Dropped <where> :<reason>: <hex dump>"; `where` names the place ("udpServer2", "chip"),
// `channel` (0x40-0x42, or anything else for none) keys the limit with the reason.
void logDropped(std::string_view where, uint8_t channel, dropReason r,
                std::span<const uint8_t> p);

// "Dropped <where> :<n> bytes that make no packet": bytes of a datagram thrown away by the
// reassembly (a wrong start byte, stray text, a length no packet has), which the datagram's
// "From" line shows.
void logStray(std::string_view where, uint8_t channel, uint64_t n);

// "Held <where> :a packet cut short, kept for the rest: <hex dump>": a datagram ended
// inside a packet; the rest may come in the sender's next datagram, else it is dropped then.
void logHeld(std::string_view where, uint8_t channel, std::span<const uint8_t> p);

}  // namespace duskvale
