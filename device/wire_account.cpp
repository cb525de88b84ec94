#include "device/wire_account.h"

namespace duskvale {

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr int64_t kNsPerSecond = 1'000'000'000;

}  // namespace

wireAccount::clock::duration wireAccount::wireTime(size_t bytes) const {
  if (baud_ == 0) return clock::duration::zero();
  const int64_t bits = static_cast<int64_t>(bytes) * kBitsPerByte;
  return seconds(bits / baud_) + nanoseconds((bits % baud_) * kNsPerSecond / baud_);
}

wireAccount::clock::time_point wireAccount::freeAt() const {
  if (baud_ == 0) return anchor_;
  return anchor_ + nanoseconds(bits_ * kNsPerSecond / baud_);  // bits_ < baud_: no overflow
}

void wireAccount::add(size_t bytes, clock::time_point from) {
  if (baud_ == 0) return;
  // An idle line starts again from `from`; a busy one queues the bytes behind what it carries.
  if (freeAt() <= from) {
    anchor_ = from;
    bits_ = 0;
  }
  bits_ += static_cast<int64_t>(bytes) * kBitsPerByte;
  // Every baud_ bits are one second exactly: moved into the anchor, they lose nothing.
  anchor_ += seconds(bits_ / baud_);
  bits_ %= baud_;
}

}  // namespace duskvale
