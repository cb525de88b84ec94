/*
 * Reads and writes WAV images byte by byte, so the host's byte order and alignment do not matter.
 * parseWav walks the chunks, keeps the format it meets, and stops at the first data chunk, which
 * it converts only if checkFormat accepts that format. Chunk sizes are held against the bytes that
 * remain before a body is read. buildWav writes a fixed layout that parseWav accepts.
 */
#include "tools/client/wav.h"

#include <cstdio>

namespace duskvale::client {

namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  // Each byte is widened before its shift, since 0x80 or more shifted by 24 would not fit in an
  // int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
bool tagIs(const uint8_t* p, const char* tag) {
  return p[0] == tag[0] && p[1] == tag[1] && p[2] == tag[2] && p[3] == tag[3];
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v));
  put16(out, static_cast<uint16_t>(v >> 16));
}
void putTag(std::vector<uint8_t>& out, const char* tag) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

struct wavFormat {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
};

failure readFormat(const uint8_t* p, size_t size, wavFormat& f) {
  // The fields read below end at byte 16, the size of a plain PCM body. Bytes 8 to 13 are not
  // looked at.
  if (size < 16) return error{"fmt chunk too short"};
  f.tag = le16(p);
  f.channels = le16(p + 2);
  f.rate = le32(p + 4);
  f.bits = le16(p + 14);
  // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its sub-format.
  if (f.tag == kFormatExtensible && size >= 26) f.tag = le16(p + 24);
  return std::nullopt;
}

failure checkFormat(const wavFormat& f) {
  if (f.tag == kFormatPcm && f.channels == 1 && f.rate == kWavSampleRate && f.bits == 16) {
    return std::nullopt;
  }
  char kind[32];
  if (f.tag == kFormatPcm) {
    std::snprintf(kind, sizeof kind, "PCM");
  } else {
    std::snprintf(kind, sizeof kind, "format 0x%04X", static_cast<unsigned>(f.tag));
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "need 16-bit PCM, mono, 8000 Hz; this file is %s, %u channel%s, %u Hz, %u-bit",
                kind, static_cast<unsigned>(f.channels), f.channels == 1 ? "" : "s",
                static_cast<unsigned>(f.rate), static_cast<unsigned>(f.bits));
  return error{text};
}

}  // namespace

failure parseWav(std::span<const uint8_t> file, std::vector<int16_t>& samples,
                 bool* wrongFormat) {
  bool ignored = false;
  bool& wrong = wrongFormat != nullptr ? *wrongFormat : ignored;
  wrong = false;
  if (file.size() < 12 || !tagIs(file.data(), "RIFF") || !tagIs(file.data() + 8, "WAVE")) {
    return error{"not a WAV file (no RIFF/WAVE header)"};
  }
  std::optional<wavFormat> format;
  // The condition keeps the 8-byte chunk header inside the image, so the subtraction for available
  // cannot wrap.
  for (size_t at = 12; at + 8 <= file.size();) {
    const uint8_t* chunk = file.data() + at;
    size_t size = le32(chunk + 4);
    size_t body = at + 8;
    size_t available = file.size() - body;
    if (tagIs(chunk, "fmt ")) {
      wavFormat f;
      if (auto err = readFormat(chunk + 8, size < available ? size : available, f)) return err;
      format = f;
    } else if (tagIs(chunk, "data")) {
      if (!format) return error{"not a usable WAV file (data before its fmt chunk)"};
      if (auto err = checkFormat(*format)) {
        wrong = true;
        return err;
      }
      // Halving drops an odd last byte: a chunk that claims 1000 bytes with 7 left gives 3
      // samples.
      size_t n = (size < available ? size : available) / 2;
      // samples is first touched here, past the checks, so an error leaves it as it was.
      samples.resize(n);
      for (size_t i = 0; i < n; ++i) {
        samples[i] = static_cast<int16_t>(le16(file.data() + body + 2 * i));
      }
      return std::nullopt;
    }
    // Nothing can follow a chunk that runs past the end. Stopping also keeps the sum below from
    // wrapping where size_t has 32 bits.
    if (size > available) break;
    // A 5-byte chunk at 12 has its body at 20 and the next header at 26.
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  // A wrong format is reported ahead of the missing data chunk.
  if (format) {
    if (auto err = checkFormat(*format)) {
      wrong = true;
      return err;
    }
  }
  return error{format ? "not a usable WAV file (no data chunk)"
                      : "not a usable WAV file (no fmt chunk)"};
}

std::vector<uint8_t> buildWav(std::span<const int16_t> samples) {
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  std::vector<uint8_t> out;
  out.reserve(44 + dataBytes);
  putTag(out, "RIFF");
  // The RIFF size leaves out its own tag and size field, 44 - 8 = 36. For 160 samples it is 36 +
  // 320 = 356, in an image of 364 bytes.
  put32(out, 36 + dataBytes);
  putTag(out, "WAVE");
  putTag(out, "fmt ");
  put32(out, 16);
  put16(out, kFormatPcm);
  put16(out, 1);                    // channels
  put32(out, kWavSampleRate);
  put32(out, kWavSampleRate * 2);   // bytes per second
  put16(out, 2);                    // bytes per sample frame
  put16(out, 16);                   // bits per sample
  putTag(out, "data");
  put32(out, dataBytes);
  for (int16_t s : samples) put16(out, static_cast<uint16_t>(s));
  return out;
}

}  // namespace duskvale::client
