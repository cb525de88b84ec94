// WAV files as the vocoder takes them: 16-bit signed PCM, one channel, 8000 samples a second.
//
// Pure functions on whole file images; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "settings/error.h"

namespace duskvale::client {

inline constexpr uint32_t kWavSampleRate = 8000;  // Hz

// Reads the samples of a WAV file image into `samples`. Anything but 16-bit PCM mono at
// 8000 Hz (plain or WAVE_FORMAT_EXTENSIBLE) is an error that says what the file holds instead.
// A data chunk that claims more bytes than the file has (as a recorder that was cut off leaves
// it) is read as far as the file goes.
// `wrongFormat`, when given, is set when the error is a format other than that one (a file
// that a converter can fix), and cleared otherwise.
failure parseWav(std::span<const uint8_t> file, std::vector<int16_t>& samples,
                 bool* wrongFormat = nullptr);

// A complete WAV file image (44-byte header, then the samples, little-endian).
std::vector<uint8_t> buildWav(std::span<const int16_t> samples);

}  // namespace duskvale::client
