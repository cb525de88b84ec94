#include "debuglog/packet_log.h"

#include <string>

#include "debuglog/log.h"

namespace duskvale {

namespace {

// Keys of the dropped lines: four per reason, then four for stray bytes and four for packets
// held for the rest.
static_assert((kDropReasons + 2) * 4 <= logger::kLineKeys, "every drop needs a limit of its own");

// 0x40-0x42 are keys 0-2; the rest share key 3.
size_t channelKey(uint8_t channel) {
  return channel >= 0x40 && channel <= 0x42 ? channel - 0x40u : 3u;
}

// The channel as the lines name it, four characters wide so that the dumps line up.
std::string_view channelName(uint8_t channel, std::string_view otherwise) {
  switch (channel) {
    case 0x40:
      return "0x40";
    case 0x41:
      return "0x41";
    case 0x42:
      return "0x42";
    default:
      return otherwise;
  }
}

}  // namespace

std::string_view dropReasonText(dropReason r) {
  switch (r) {
    case dropReason::refusedSender:
      return "refused sender";
    case dropReason::otherChannel:
      return "another channel's field";
    case dropReason::incomplete:
      return "incomplete";
    case dropReason::stale:
      return "stale";
    case dropReason::unknownType:
      return "unknown type";
    case dropReason::overOwedBound:
      return "over the owed bound";
    case dropReason::noSuchChannel:
      return "no such channel";
    case dropReason::noHost:
      return "no host yet";
    case dropReason::emptyDatagram:
      return "empty datagram";
    case dropReason::loneByte:
      return "a single byte";
    case dropReason::tooShort:
      return "too short for its field";
    case dropReason::notListening:
      return "port not served";
    case dropReason::noChannelField:
      return "no channel field";
    case dropReason::portLost:
      return "serial port lost";
  }
  return "dropped";
}

void logToChip(uint8_t channel, std::span<const uint8_t> p) {
  syslog.printHex(lineKind::toChip, channelKey(channel),
                  {"To chip   ", channelName(channel, "own "), " :"}, p);
}

void logFromChip(uint8_t channel, bool own, std::span<const uint8_t> p) {
  const std::string_view name = own ? "own " : channelName(channel, "none");
  syslog.printHex(lineKind::fromChip, own ? 3 : channelKey(channel), {"From chip ", name, " :"},
                  p);
}

void logDropped(std::string_view where, uint8_t channel, dropReason r,
                std::span<const uint8_t> p) {
  const size_t key = static_cast<size_t>(r) * 4 + channelKey(channel);
  syslog.printHex(lineKind::dropped, key, {"Dropped ", where, " :", dropReasonText(r), ": "}, p);
}

void logStray(std::string_view where, uint8_t channel, uint64_t n) {
  // Keyed past the reasons, so that its limit is its own.
  const size_t key = kDropReasons * 4 + channelKey(channel);
  const std::string count = std::to_string(n);
  syslog.printHex(
      lineKind::dropped, key,
      {"Dropped ", where, " :", count, n == 1 ? " byte" : " bytes", " that make no packet"}, {});
}

void logHeld(std::string_view where, uint8_t channel, std::span<const uint8_t> p) {
  const size_t key = (kDropReasons + 1) * 4 + channelKey(channel);
  syslog.printHex(lineKind::dropped, key,
                  {"Held ", where, " :a packet cut short, kept for the rest: "}, p);
}

}  // namespace duskvale
