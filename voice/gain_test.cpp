/*
 * Checks the decibel gain against a table of hand-worked samples, first on single samples through
 * applyGain, then on whole packets through sampler. Packets are built with a filler pattern,
 * copied before the call because sampler changes them in place, and compared afterwards. Gains are
 * mostly written as raw bytes and turned signed by gainByte, so the tests also cover how a byte
 * above 0x7F is read.
 */
#include "voice/gain.h"

#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

// A gain byte as it comes off the wire; the cast is what every caller does.
int8_t gainByte(uint8_t b) {
  return static_cast<int8_t>(b);
}

struct gainRow {
  // Unsigned so that rows can spell bytes such as 0xFA; brace-initialising an int8_t with that
  // constant would be a narrowing error.
  uint8_t gain;
  uint8_t in[2];  // big-endian sample
  uint8_t out[2];
};

// Row three traced: 6 dB is a factor of 10^0.3, about 1.99526, so 10000 becomes 19952.6, cut to
// 19952, which is 0x4DF0.
const gainRow kWorkedValues[] = {
    {0x00, {0x27, 0x10}, {0x27, 0x10}},  // 10000 -> 10000
    {0x00, {0x80, 0x00}, {0x80, 0x00}},  // -32768 -> -32768
    {0x06, {0x27, 0x10}, {0x4D, 0xF0}},  // 10000 -> 19952
    {0x06, {0xD8, 0xF0}, {0xB2, 0x10}},  // -10000 -> -19952
    {0x06, {0x4E, 0x20}, {0x7F, 0xFF}},  // 20000 -> 32767
    {0xFA, {0x27, 0x10}, {0x13, 0x93}},  // 10000 -> 5011
    {0xFA, {0xD8, 0xF0}, {0xEC, 0x6D}},  // -10000 -> -5011
    {0xFA, {0x00, 0x01}, {0x00, 0x00}},  // 1 -> 0
    {0x14, {0x0B, 0xB8}, {0x75, 0x30}},  // 3000 -> 30000
    {0x14, {0xF0, 0x60}, {0x80, 0x00}},  // -4000 -> -32768
    {0xEC, {0xCF, 0xC7}, {0xFB, 0x2E}},  // -12345 -> -1234 (toward zero, not -1235)
    {0xFF, {0x7F, 0xFF}, {0x72, 0x13}},  // 32767 -> 29203
    {0x80, {0x80, 0x00}, {0x00, 0x00}},  // -32768 -> 0
    {0x7F, {0xFF, 0xFF}, {0x80, 0x00}},  // -1 -> -32768
};

// Joins the bytes high first, then reinterprets the 16 bits as signed: 0xD8 0xF0 is 55536, which
// becomes -10000.
int16_t sampleOf(const uint8_t* b) {
  return static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
}

// A host-framing speech packet of `size` bytes whose every byte differs from its neighbours.
packet speechPacket(size_t size) {
  packet p;
  p.resize(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  p[0] = 0x61;
  // Bytes 1 and 2 hold the size less four, high byte first: 326 gives 322, or 0x01 0x42. `size`
  // must be at least 4, for this subtraction and for the four header writes.
  p[1] = static_cast<uint8_t>((size - 4) >> 8);
  p[2] = static_cast<uint8_t>(size - 4);
  p[3] = 0x02;
  return p;
}

TEST(ApplyGainTest, WorkedValues) {
  for (const gainRow& r : kWorkedValues) {
    EXPECT_EQ(applyGain(sampleOf(r.in), gainByte(r.gain)), sampleOf(r.out))
        << "gain 0x" << std::hex << int(r.gain) << ", sample " << std::dec << sampleOf(r.in);
  }
}

TEST(SamplerTest, WorkedValuesInEverySampleSlot) {
  for (const gainRow& r : kWorkedValues) {
    packet p = speechPacket(kHostSpeechPacketSize);
    for (size_t i = 0; i < kSamplesPerPacket; ++i) {
      p[6 + 2 * i] = r.in[0];
      p[7 + 2 * i] = r.in[1];
    }
    sampler(p, gainByte(r.gain));
    for (size_t i = 0; i < kSamplesPerPacket; ++i) {
      // ASSERT ends the test at the first wrong slot, so one bad row does not report 160 failures.
      ASSERT_EQ(p[6 + 2 * i], r.out[0]) << "gain 0x" << std::hex << int(r.gain) << " slot " << i;
      ASSERT_EQ(p[7 + 2 * i], r.out[1]) << "gain 0x" << std::hex << int(r.gain) << " slot " << i;
    }
  }
}

TEST(SamplerTest, ShortPacketPassesUnchangedWhateverTheGain) {
  for (uint8_t g : {0x06, 0xFA, 0x80, 0x7F}) {
    // One byte under the minimum, the longest packet that sampler must still leave alone.
    packet p = speechPacket(kHostSpeechPacketSize - 1);
    const packet before = p;
    sampler(p, gainByte(g));
    EXPECT_EQ(p, before) << "gain 0x" << std::hex << int(g);
  }
}

TEST(SamplerTest, ScalesOnlyTheSamplesOfAFullPacket) {
  for (size_t size : {kHostSpeechPacketSize, kMaxReassembledPacket}) {
    packet p = speechPacket(size);
    const packet before = p;
    sampler(p, gainByte(0x06));
    ASSERT_EQ(p.size(), size);
    for (size_t k = 0; k < size; ++k) {
      if (k < 6 || k >= kHostSpeechPacketSize) {
        EXPECT_EQ(p[k], before[k]) << "size " << size << ", byte " << k;
      }
    }
    for (size_t k = 6; k < kHostSpeechPacketSize; k += 2) {
      EXPECT_EQ(sampleOf(&p[k]), applyGain(sampleOf(before.data() + k), 6)) << "byte " << k;
      // A sample already at a 16-bit limit would also stay put, as would 1 or -1 after truncation.
      // The filler avoids them all, since each low byte is its high byte plus 7, modulo 256.
      EXPECT_NE(sampleOf(&p[k]), sampleOf(before.data() + k)) << "byte " << k;  // none is zero here
    }
  }
}

TEST(ApplyGainTest, ExtremeGainsOverEverySample) {
  // The counter is an int because an int16_t can never exceed 32767 and the loop would not end.
  for (int s = -32768; s <= 32767; ++s) {
    auto v = static_cast<int16_t>(s);
    ASSERT_EQ(applyGain(v, 0), v);
    ASSERT_EQ(applyGain(v, gainByte(0x80)), 0) << s;
    // 127 dB is a factor of about 2.2 million, so even 1 or -1 hits the limit and only 0 stays.
    ASSERT_EQ(applyGain(v, gainByte(0x7F)), s > 0 ? 32767 : s < 0 ? -32768 : 0) << s;
  }
}

TEST(SamplerTest, ZeroGainLeavesEveryByte) {
  packet p = speechPacket(kMaxReassembledPacket);
  p[6] = 0x80;  // -32768
  p[7] = 0x00;
  p[8] = 0x7F;  // 32767
  p[9] = 0xFF;
  const packet before = p;
  sampler(p, 0);
  EXPECT_EQ(p, before);
}

TEST(SamplerTest, GainByteFromTheWireIsSigned) {
  // Where plain char is unsigned (ARM), 0xFA must still be -6 dB, never +250 dB.
  const uint8_t wire = 0xFA;
  packet p = speechPacket(kHostSpeechPacketSize);
  p[6] = 0x27;  // 10000
  p[7] = 0x10;
  sampler(p, static_cast<int8_t>(wire));
  EXPECT_EQ(sampleOf(&p[6]), 5011);
}

}  // namespace
}  // namespace duskvale
