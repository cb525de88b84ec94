// Packet framing shared by the host side (UDP) and the device side (serial).
//
// Every packet is: start byte 0x61, a big-endian 16-bit length counting the bytes after the
// 4-byte header, a type byte, then the body. Hosts speak host framing (data packets carry no
// channel); the chip speaks device framing (data packets carry the channel field at byte 4 and
// are one byte longer). Control packets look the same in both.
//
// Everything here is a constant or a pure function; any thread may use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace duskvale {

// --- Header ---------------------------------------------------------------------------------
inline constexpr uint8_t kStartByte = 0x61;
inline constexpr size_t kHeaderSize = 4;

// Type byte (offset 3).
inline constexpr uint8_t kTypeControl = 0x00;
inline constexpr uint8_t kTypeChannel = 0x01;  // channel (coded) data
inline constexpr uint8_t kTypeSpeech = 0x02;   // speech samples

// --- Channel identifiers: chip channel 0, 1, 2; also the channel field's code -------------------
inline constexpr uint8_t kChannel0 = 0x40;  // udpServer1
inline constexpr uint8_t kChannel1 = 0x41;  // udpServer2
inline constexpr uint8_t kChannel2 = 0x42;  // udpServer3
inline constexpr bool isChannel(uint8_t b) { return b >= kChannel0 && b <= kChannel2; }
inline constexpr size_t kChannelCount = 3;
inline constexpr std::array<uint8_t, kChannelCount> kChannels = {kChannel0, kChannel1, kChannel2};
// Where channel `ch` sits among the three (0, 1 or 2): the one map from a channel byte to the
// slots, servers, counters and turns kept per channel. Nothing for any other byte, so a bad
// channel field can never land on channel 0.
inline constexpr std::optional<size_t> channelIndex(uint8_t ch) {
  if (!isChannel(ch)) return std::nullopt;
  return static_cast<size_t>(ch - kChannel0);
}

// --- Field codes the daemon reads or writes (value length in bytes after the code) -------------
inline constexpr uint8_t kFieldInit05 = 0x05;       // 2, channel init
inline constexpr uint8_t kFieldInit06 = 0x06;       // 2, channel init
inline constexpr uint8_t kFieldRateParams = 0x0A;   // 12, rate parameters
inline constexpr uint8_t kFieldInit0B = 0x0B;       // 1, last field of channel init
inline constexpr uint8_t kFieldInit16 = 0x16;       // 2, twice in channel init
inline constexpr uint8_t kFieldParity = 0x2F;       // 1, parity byte
inline constexpr uint8_t kFieldProductId = 0x30;    // request: none; reply: text
inline constexpr uint8_t kFieldVersion = 0x31;      // request: none; reply: text
inline constexpr uint8_t kFieldInit32 = 0x32;       // 1, channel init
inline constexpr uint8_t kFieldReset = 0x33;        // none; resets the whole chip
inline constexpr uint8_t kFieldPacketMode = 0x34;   // 6, soft reset with configuration (packet mode)
inline constexpr uint8_t kFieldParityMode = 0x3F;   // 1, parity mode
inline constexpr uint8_t kFieldReady = 0x39;        // none; the chip is ready (after a reset)
inline constexpr uint8_t kFieldGain = 0x4B;         // 2, input gain then output gain
inline constexpr uint8_t kFieldRateIndex = 0x09;    // 1, one of the chip's built-in rates

// The number of value bytes that follow field code `code`, for the codes the daemon knows;
// nothing for a code whose value length it cannot tell.
inline constexpr std::optional<size_t> fieldValueLength(uint8_t code) {
  switch (code) {
    case kFieldProductId:
    case kFieldVersion:
    case kFieldReset:
    case kFieldReady:
    case kChannel0:
    case kChannel1:
    case kChannel2:
      return 0;
    case kFieldRateIndex:
    case kFieldInit0B:
    case kFieldParity:
    case kFieldInit32:
    case kFieldParityMode:
      return 1;
    case kFieldInit05:
    case kFieldInit06:
    case kFieldInit16:
    case kFieldGain:
      return 2;
    case kFieldPacketMode:
      return 6;
    case kFieldRateParams:
      return 12;
    default:
      return std::nullopt;
  }
}

// --- Size limits ------------------------------------------------------------------------------
// Both reassemblers collect into 331 bytes and wrap their index when it reaches 331, so the
// largest packet either completes is 330 bytes (length field 326).
inline constexpr size_t kReassemblySize = 331;
inline constexpr size_t kMaxReassembledPacket = 330;
// The largest packet the daemon ever builds: a 330-byte host packet plus its channel field.
inline constexpr size_t kMaxPacket = 331;
inline constexpr size_t kHostSpeechPacketSize = 326;
inline constexpr size_t kDeviceSpeechPacketSize = 327;
inline constexpr size_t kSamplesPerPacket = 160;
inline constexpr size_t kHostSpeechSampleOffset = 6;  // samples at bytes 6..325 in host framing

// --- Header reading ---------------------------------------------------------------------------
// Callers make sure at least kHeaderSize bytes (or 3 for the length) are there.
inline constexpr uint16_t lengthField(const uint8_t* p) {
  return static_cast<uint16_t>(p[1] << 8 | p[2]);
}
inline constexpr size_t totalSize(const uint8_t* p) { return lengthField(p) + kHeaderSize; }
inline constexpr uint8_t typeByte(const uint8_t* p) { return p[3]; }

// The value of a 0x2F field: the exclusive-or of every byte after the start byte up to and
// including the 0x2F code itself. `upToCode` is the packet from its start byte to that code.
inline constexpr uint8_t parityByte(std::span<const uint8_t> upToCode) {
  uint8_t x = 0;
  for (size_t i = 1; i < upToCode.size(); ++i) x ^= upToCode[i];
  return x;
}

// One whole packet, held by value. It never needs more than kMaxPacket bytes, so it lives
// inline: handing a packet from one part of the daemon to the next is a copy, never an
// allocation, and the receiver owns its copy outright.
class packet {
 public:
  static constexpr size_t kCapacity = kMaxPacket;

  packet() = default;
  // Copies `bytes`; anything past kCapacity is cut off (no caller ever passes more).
  explicit packet(std::span<const uint8_t> bytes) { assign(bytes); }
  packet(std::initializer_list<uint8_t> bytes) {
    assign(std::span<const uint8_t>(bytes.begin(), bytes.size()));
  }

  void assign(std::span<const uint8_t> bytes) {
    size_ = bytes.size() < kCapacity ? bytes.size() : kCapacity;
    if (size_ != 0) std::memcpy(bytes_.data(), bytes.data(), size_);
  }
  // Sets the size; bytes newly taken in hold whatever was there. n <= kCapacity.
  void resize(size_t n) { size_ = n < kCapacity ? n : kCapacity; }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  uint8_t* begin() { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + size_; }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + size_; }
  std::span<uint8_t> bytes() { return {bytes_.data(), size_}; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), size_}; }
  operator std::span<const uint8_t>() const { return bytes(); }

  friend bool operator==(const packet& a, const packet& b) {
    return a.size_ == b.size_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) == 0;
  }

 private:
  std::array<uint8_t, kCapacity> bytes_;
  size_t size_ = 0;
};

}  // namespace duskvale
