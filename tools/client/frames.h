// Packets the client sends a channel and reads back, in host framing (a single-channel chip's
// packets), and the channel-frame file format.
//
// A channel-frame file is the chip's channel data packets (type 0x01) exactly as a channel
// server sends them, concatenated: each starts with 61, a big-endian length and 01. Nothing
// else is in the file, so a file `encode` wrote is what `decode` reads, and any tool that speaks
// the packet format can split it by the length fields.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "settings/error.h"

namespace duskvale::client {

using bytes = std::vector<uint8_t>;

inline constexpr size_t kFrameSamples = 160;  // 20 ms at 8000 Hz

// The product-ID and version requests (61 00 01 00 30, 61 00 01 00 31).
bytes productIdRequest();
bytes versionRequest();
// A rate-parameter packet (field 0x0A) with the 12 given bytes.
bytes rateRequest(std::span<const uint8_t, 12> rate);
// 61 00 03 00 4B <in> <out>: the channel's software gains in dB, as signed bytes.
bytes gainRequest(int8_t in, int8_t out);

// A 326-byte speech packet: 61 01 42 02, the speech field 00 with its count A0, then the 160
// samples big-endian. Samples past the end of `samples` are silence.
bytes speechPacket(std::span<const int16_t> samples);

// Appends the samples of a speech packet (type 02, field 00, count, samples) to `out`.
failure appendSpeechSamples(std::span<const uint8_t> packet, std::vector<int16_t>& out);

// Splits a datagram or file into whole packets with the chip-side reassembler, whose longest
// packet (330 bytes) is the longest a channel server ever sends or takes. The first byte it
// throws away (one that cannot start a packet, a header too long, a packet over 330 bytes) or a
// packet cut short ends the split: `rest` says where (the byte offset), so a file with trailing
// rubbish is caught.
std::vector<bytes> splitPackets(std::span<const uint8_t> data, size_t& rest);

// Reads a channel-frame file image into its packets; an error names the byte offset of the
// first thing that is not a channel data packet.
failure readChannelFrames(std::span<const uint8_t> file, std::vector<bytes>& frames);

// The first field code of a control packet (byte 4), or -1 when the packet is no control
// packet with a field.
int firstField(std::span<const uint8_t> packet);

// The text of a product-ID or version reply: bytes 5 to the end without trailing zero bytes.
std::string replyText(std::span<const uint8_t> packet);

}  // namespace duskvale::client
