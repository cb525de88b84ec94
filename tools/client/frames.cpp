/*
 * Builds the packets that go to the chip and takes apart those that come back, all in one framing:
 * a start byte, a big-endian length, a type, then fields. The builders write the length before the
 * payload, so the number they give must match what they push afterwards. For files,
 * readChannelFrames gets whole packets from splitPackets and then insists that they cover the file
 * to its last byte. No state outlives a call.
 */
#include "tools/client/frames.h"

#include <cstdio>

#include "packet/packet.h"
#include "packet/reassembler.h"

namespace duskvale::client {

namespace {

constexpr uint8_t kSpeechField = 0x00;  // speech data field: a sample count, then the samples

// `length` counts only what follows the type byte: rateRequest passes 13 for its field code and 12
// rate bytes, making 17 bytes in all.
bytes header(uint16_t length, uint8_t type) {
  return {kStartByte, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), type};
}

}  // namespace

bytes productIdRequest() { return {kStartByte, 0x00, 0x01, kTypeControl, kFieldProductId}; }
bytes versionRequest() { return {kStartByte, 0x00, 0x01, kTypeControl, kFieldVersion}; }

bytes rateRequest(std::span<const uint8_t, 12> rate) {
  bytes p = header(13, kTypeControl);
  p.push_back(kFieldRateParams);
  p.insert(p.end(), rate.begin(), rate.end());
  return p;
}

bytes gainRequest(int8_t in, int8_t out) {
  bytes p = header(3, kTypeControl);
  p.push_back(kFieldGain);
  p.push_back(static_cast<uint8_t>(in));
  p.push_back(static_cast<uint8_t>(out));
  return p;
}

bytes speechPacket(std::span<const int16_t> samples) {
  bytes p = header(kHostSpeechPacketSize - kHeaderSize, kTypeSpeech);
  p.push_back(kSpeechField);
  p.push_back(static_cast<uint8_t>(kFrameSamples));
  // Runs to the full frame even for a short last block: 100 samples are followed by 60 zeros,
  // keeping the length and count already written true.
  for (size_t i = 0; i < kFrameSamples; ++i) {
    auto s = static_cast<uint16_t>(i < samples.size() ? samples[i] : 0);
    p.push_back(static_cast<uint8_t>(s >> 8));
    p.push_back(static_cast<uint8_t>(s));
  }
  return p;
}

failure appendSpeechSamples(std::span<const uint8_t> packet, std::vector<int16_t>& out) {
  if (packet.size() < 6 || packet[0] != kStartByte || packet[3] != kTypeSpeech ||
      packet[4] != kSpeechField) {
    return error{"not a speech packet"};
  }
  size_t count = packet[5];
  // The count comes from the packet itself, so it is checked before the loop reads through raw
  // pointers. Bytes beyond the counted samples are ignored.
  if (kHostSpeechSampleOffset + 2 * count > packet.size()) {
    return error{"speech packet shorter than its sample count"};
  }
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* s = packet.data() + kHostSpeechSampleOffset + 2 * i;
    out.push_back(static_cast<int16_t>(static_cast<uint16_t>(s[0] << 8 | s[1])));
  }
  return std::nullopt;
}

std::vector<bytes> splitPackets(std::span<const uint8_t> data, size_t& rest) {
  std::vector<bytes> packets;
  chipReassembler r;
  rest = 0;
  r.feed(data, [&](std::span<const uint8_t> p) {
    // Until the first byte is thrown away, the packets lie back to back from the start.
    if (r.discarded() != 0) return;
    packets.emplace_back(p.begin(), p.end());
    rest += p.size();
  });
  return packets;
}

failure readChannelFrames(std::span<const uint8_t> file, std::vector<bytes>& frames) {
  size_t rest = 0;
  std::vector<bytes> packets = splitPackets(file, rest);
  size_t offset = 0;
  for (auto& p : packets) {
    if (p[3] != kTypeChannel) break;
    frames.push_back(std::move(p));
    offset += frames.back().size();
  }
  // Catches both a packet of another type, which ended the loop, and bytes the split gave up on.
  // An empty file passes here with 0 equal to 0 and is refused below.
  if (offset != file.size()) {
    char text[96];
    std::snprintf(text, sizeof text, "not a channel-frame file (no channel packet at byte %zu)",
                  offset);
    return error{text};
  }
  if (frames.empty()) return error{"holds no frames"};
  return std::nullopt;
}

int firstField(std::span<const uint8_t> packet) {
  if (packet.size() < 5 || packet[0] != kStartByte || packet[3] != kTypeControl) return -1;
  return packet[4];
}

std::string replyText(std::span<const uint8_t> packet) {
  if (packet.size() <= 5) return "";
  size_t end = packet.size();
  while (end > 5 && packet[end - 1] == 0) --end;
  return std::string(packet.begin() + 5, packet.begin() + static_cast<std::ptrdiff_t>(end));
}

}  // namespace duskvale::client
