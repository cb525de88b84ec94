// What the daemon says to the chip on its own behalf, and what it does with the chip's control
// replies. Replies are routed to the channel server of the channel the chip last confirmed;
// confirmations of a channel, of parity and of gain stop here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <array>
#include <string_view>

#include "debuglog/console.h"
#include "device/serial_engine.h"
#include "host/udp_server.h"
#include "settings/info.h"

namespace duskvale {

namespace {

constexpr std::array<uint8_t, 8> makeParityOff() {
  std::array<uint8_t, 8> p = {kStartByte,       0x00, 0x04,         kTypeControl,
                              kFieldParityMode, 0x00, kFieldParity, 0x00};
  p[7] = parityByte(std::span<const uint8_t>(p.data(), 7));
  return p;
}

constexpr std::array<uint8_t, 8> kParityOff = makeParityOff();
static_assert(kParityOff[7] == 0x14);

constexpr std::array<uint8_t, 11> kPacketMode = {
    kStartByte, 0x00, 0x07, kTypeControl, kFieldPacketMode, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00};
constexpr std::array<uint8_t, 5> kProductIdRequest = {kStartByte, 0x00, 0x01, kTypeControl,
                                                      kFieldProductId};
constexpr std::array<uint8_t, 5> kVersionRequest = {kStartByte, 0x00, 0x01, kTypeControl,
                                                    kFieldVersion};
constexpr std::array<uint8_t, 5> kReset = {kStartByte, 0x00, 0x01, kTypeControl, kFieldReset};

constexpr size_t kInitModeSize = 37;
constexpr size_t kInitRateOffset = 14;  // the 12 rate bytes follow field code 0x0A at 13

constexpr std::array<uint8_t, 5> setChannelPacket(uint8_t ch) {
  return {kStartByte, 0x00, 0x01, kTypeControl, ch};
}

// Bytes 5 to the end of a reply as text, without the zero bytes that pad its end.
std::string_view replyText(const packet& p) {
  size_t end = p.size();
  while (end > 5 && p[end - 1] == 0x00) --end;
  return std::string_view(reinterpret_cast<const char*>(p.data()) + 5, end - 5);
}

}  // namespace

void serialEngine::setChannel(uint8_t ch) { write(setChannelPacket(ch)); }

void serialEngine::setParityOff() { write(kParityOff); }
void serialEngine::setAMBEPacketMode() { write(kPacketMode); }
void serialEngine::requestProductID() { write(kProductIdRequest); }
void serialEngine::requestVersionString() { write(kVersionRequest); }

void serialEngine::initMode(uint8_t ch) { write(initPacket(ch), ch); }

std::array<uint8_t, kInitModeSize> serialEngine::initPacket(uint8_t ch) {
  rateSlot rate;
  {
    readerLock lock(infoMu);
    rate = rateSlotOf(info, ch);
  }
  std::array<uint8_t, kInitModeSize> p = {
      kStartByte, 0x00, 0x21, kTypeControl, ch,                  //
      kFieldInit05, 0x00, 0x00,                                  //
      kFieldInit06, 0x00, 0x00,                                  //
      kFieldInit32, 0x00,                                        //
      kFieldRateParams,                                          // rate bytes at 14..25
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                        //
      kFieldInit16, 0x00, 0x00,                                  //
      kFieldInit16, 0x00, 0x00,                                  //
      kFieldGain, 0x00, 0x00,  // gains are applied in software, never by the chip
      kFieldInit0B, 0x03,
  };
  std::copy(rate.begin(), rate.end(), p.begin() + kInitRateOffset);
  return p;
}

// One unit: the chip routes its replies by the channel it last confirmed, so a host's preamble
// between these packets would send the product ID and version to that host.
void serialEngine::writeDiscoverySequence() {
  ownProductIdPending_.store(true);
  ownVersionPending_.store(true);
  writeOwn({setChannelPacket(kChannel0), kParityOff, setChannelPacket(kChannel1), kParityOff,
                 setChannelPacket(kChannel2), kParityOff, kProductIdRequest, kVersionRequest});
}

void serialEngine::act(chipWatch::action a, chipWatch::clock::time_point now) {
  switch (a) {
    case chipWatch::action::none:
      return;
    case chipWatch::action::probe:
      writeOwn({kParityOff});  // always answered, and the answer is consumed
      return;
    case chipWatch::action::reset:
      watch_.expectReady(now);
      writeOwn({kReset});
      return;
    case chipWatch::action::reopen:
      reopenForRecovery(now);
      return;
    case chipWatch::action::discover:
      writeDiscoverySequence();
      watch_.discoverySent(now);
      return;
  }
}

void serialEngine::writeOwn(std::initializer_list<std::span<const uint8_t>> packets) {
  ownWrites_.fetch_add(packets.size(), std::memory_order_relaxed);
  writeSequence(packets);
}

void serialEngine::restoreChip(chipWatch::clock::time_point now) {
  const auto init0 = initPacket(kChannel0), init1 = initPacket(kChannel1),
             init2 = initPacket(kChannel2);
  // The packet-mode command restarts the chip's channels; their rates follow it.
  watch_.expectReady(now);
  writeOwn({kPacketMode, kParityOff, init0, init1, init2});
  {
    writerLock lock(infoMu);
    info.ambeFound = true;
  }
}

void serialEngine::writeChannelControl(uint8_t ch, std::span<const uint8_t> p) {
  const std::array<uint8_t, 5> select = setChannelPacket(ch);
  writeSequence({select, kParityOff, select, p}, ch);
}

void serialEngine::handleSerialControl(packet p) {
  if (p.size() < 5) return;
  const uint8_t code = p[4];
  bool firstProductId = false;
  {
    writerLock lock(infoMu);
    if (code == kFieldProductId) {
      firstProductId = !info.ambeFound;
      info.ambeFound = true;
    } else if (isChannel(code)) {
      info.currentChannel = code;
    }
  }
  switch (code) {
    case kFieldProductId: {
      const auto now = now_();
      const std::optional<chipWatch::clock::time_point> outage = watch_.outageSince();
      const uint64_t lost = hostWrites() - hostWritesAtOutage_ + outageDropped_;
      if (watch_.productId(now)) {
        restoreChip(now);
        char line[96];
        std::snprintf(line, sizeof line, "Chip answering again after %.1f s: %llu packets lost",
                      std::chrono::duration<double>(now - *outage).count(),
                      static_cast<unsigned long long>(lost));
        consoleLine(line);
        outageDropped_ = 0;
        outageNoted_ = false;
      } else if (firstProductId) {
        watch_.expectReady(now);
        writeOwn({kPacketMode, kParityOff});
      }
      // The answer to the daemon's own discovery is said on the console and goes no further:
      // no host asked for it. A host's own request is answered to that host alone, unprinted,
      // so a host that asks a thousand times writes nothing to the journal.
      if (ownProductIdPending_.exchange(false)) {
        if (p.size() > 5) consoleLine("Product ID:", replyText(p));
        return;
      }
      // Hosts expect a single-channel chip: the eighth character of "AMBE3003..." becomes '0'.
      if (p.size() > 12) p[12] = 0x30;
      sendByCurrentChannel(p);
      return;
    }
    case kFieldVersion:
      if (ownVersionPending_.exchange(false)) {
        if (p.size() > 5) consoleLine("Version:", replyText(p));
        return;
      }
      sendByCurrentChannel(p);
      return;
    case kFieldReady: {
      // Never a host's: their resets are played out by the daemon. Either the chip's answer
      // to the daemon's own reset or packet-mode command, or the chip restarted by itself.
      const auto now = now_();
      const chipWatch::action a = watch_.ready(now);
      noteOutage();
      for (const std::string& line : watch_.takeLines()) consoleLine(line);
      act(a, now);
      return;
    }
    case kFieldParityMode:
    case kChannel0:
    case kChannel1:
    case kChannel2:
    case kFieldGain:
      return;  // confirmations of what the daemon set itself; no host asked
    default:
      sendByCurrentChannel(p);
      return;
  }
}

void serialEngine::sendByCurrentChannel(const packet& p) {
  uint8_t ch;
  {
    readerLock lock(infoMu);
    ch = info.currentChannel;
  }
  udpServer* to = ch == kChannel1 ? u2_ : ch == kChannel2 ? u3_ : u1_;
  if (to != nullptr) to->SendTo(p.bytes());
}

}  // namespace duskvale
