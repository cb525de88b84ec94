// A progress line on standard error for long runs: "encode: 1200/3000 frames (40%)",
// rewritten in place. Shown only on a terminal and only for more than a few seconds of audio,
// so scripts and short files see no progress noise.
//
// Single-threaded: the thread that runs a command owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace duskvale::client {

inline constexpr size_t kProgressMinFrames = 250;  // 5 s of audio

// The text of the line, without the leading carriage return.
std::string progressText(const char* verb, size_t done, size_t total);

class progressLine {
 public:
  // Shows nothing unless `total` is above kProgressMinFrames and standard error is a terminal.
  progressLine(const char* verb, size_t total);
  void update(size_t done);
  // Ends the line (once); nothing if nothing was shown.
  void finish();

 private:
  const char* verb_;
  size_t total_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace duskvale::client
