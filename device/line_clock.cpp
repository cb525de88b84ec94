#include "device/line_clock.h"

namespace duskvale {

namespace {
constexpr int64_t kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
}  // namespace

lineClock::lineClock(int64_t baud)
    : perByte_(baud > 0 ? std::chrono::nanoseconds(kBitsPerByte * 1'000'000'000 / baud)
                        : std::chrono::nanoseconds(0)) {}

lineClock::clock::duration lineClock::wireTime(size_t bytes) const {
  return perByte_ * static_cast<int64_t>(bytes);
}

lineClock::clock::duration lineClock::waitBeforeWrite(clock::time_point now) const {
  const clock::time_point readyAt = lineFreeAt_ - wireTime(kAllowanceBytes);
  return readyAt > now ? readyAt - now : clock::duration::zero();
}

void lineClock::wrote(size_t bytes, clock::time_point now) {
  // An idle line starts again from now; a busy one queues the bytes behind what it carries.
  lineFreeAt_ = (lineFreeAt_ > now ? lineFreeAt_ : now) + wireTime(bytes);
}

lineClock::clock::time_point lineClock::roomAt() const {
  return lineFreeAt_ - wireTime(kAllowanceBytes);
}

int lineTurns::nextWriter() const {
  for (int i = 1; i <= kWriters; ++i) {
    const int w = (last_ + i) % kWriters;
    if (waiting_[w] > 0) return w;
  }
  return -1;
}

void lineTurns::acquire(int writer, bool toWrite) {
  std::unique_lock guard(m_);
  if (!toWrite) {
    changed_.wait(guard, [&] { return !busy_; });
    busy_ = true;
    return;
  }
  ++waiting_[writer];
  // A writer whose turn comes before that of the one now timing the line may have come.
  changed_.notify_all();
  for (;;) {
    if (busy_ || nextWriter() != writer) {
      changed_.wait(guard);
      continue;
    }
    const lineClock::clock::time_point roomAt = line_.roomAt();
    if (lineClock::clock::now() >= roomAt) break;
    changed_.wait_until(guard, roomAt);
  }
  --waiting_[writer];
  busy_ = true;
  last_ = writer;
}

void lineTurns::release() {
  {
    std::lock_guard guard(m_);
    busy_ = false;
  }
  changed_.notify_all();
}

void lineTurns::setBaud(int64_t baud) {
  std::lock_guard guard(m_);
  line_ = lineClock(baud);
}

void lineTurns::wrote(size_t bytes) {
  std::lock_guard guard(m_);
  line_.wrote(bytes, lineClock::clock::now());
}

lineClock::clock::duration lineTurns::wireTime(size_t bytes) {
  std::lock_guard guard(m_);
  return line_.wireTime(bytes);
}

}  // namespace duskvale
