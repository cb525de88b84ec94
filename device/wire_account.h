// The time one way of a serial line is busy with the bytes put on it.
//
// Kept in bits, converted to time only as a whole, so that 921600 baud is 10850.69 ns a byte
// and not 10850: a rounding per byte would run the account 64 ppm fast, about 6 bytes a second
// at full load. Reads no clock: the times come in as arguments. Not thread-safe: its owner
// guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace duskvale {

class wireAccount {
 public:
  using clock = std::chrono::steady_clock;
  // `baud` in bits per second (10 bits per byte on an 8N1 line); 0 or less: the line takes no
  // time.
  explicit wireAccount(int64_t baud = 0) : baud_(baud > 0 ? baud : 0) {}

  // The wire time of `bytes`, rounded down to the clock's tick.
  clock::duration wireTime(size_t bytes) const;
  // `bytes` go on the line behind what it carries, or at `from` when it is free by then.
  void add(size_t bytes, clock::time_point from);
  // When the last byte put on the line has left it.
  clock::time_point freeAt() const;
  // Starts over: nothing on the line.
  void clear() { bits_ = 0, anchor_ = {}; }

 private:
  int64_t baud_;
  clock::time_point anchor_{};  // when the bits counted in bits_ began to go
  int64_t bits_ = 0;            // bits on the line since anchor_; fewer than baud_ (see add)
};

}  // namespace duskvale
