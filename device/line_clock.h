// Turns on the serial line to the chip, and the line's time account.
//
// The chip has one serial line for its three channels. Two things keep a host that sends
// faster than the line can carry from holding up the others:
//   - the bytes handed to the driver but not yet on the wire are kept to about one packet
//     (`lineClock`), so a packet never waits behind kilobytes of another channel's in the
//     kernel's output queue (about 4 KB on a UART, 16 KB on a pseudo-terminal). The driver's
//     queue cannot be read on every port (a pseudo-terminal always reports 0), so the line's
//     time is accounted here from the bytes written and the baud rate;
//   - when the line has room for more, the turn goes round the writers that are waiting then
//     (`lineTurns`): the three channels and the daemon itself, each after the one served
//     last. A plain mutex would let a flooding channel's thread take the line straight back,
//     and a queue in arrival order would let it hold its turn while the line drains, so a
//     packet of another channel would wait behind two of its.
// Each channel server writes from its own thread and waits for its own packet, so what waits
// is one packet (or one control sequence) per channel; the rest waits in its socket's buffer,
// where the kernel drops and counts what does not fit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "packet/packet.h"
#include "settings/thread_annotations.h"

namespace duskvale {

// The time account of one serial line. Not thread-safe: its owner (lineTurns) guards it
// with its own mutex around every call.
class lineClock {
 public:
  using clock = std::chrono::steady_clock;

  // Bytes that may still be on their way when the next write starts: enough that the line
  // does not fall idle while the next writer wakes up, far less than one packet's wait.
  static constexpr size_t kAllowanceBytes = 192;

  // `baud` is the line's rate in bits per second (10 bits per byte on an 8N1 line); 0 or
  // less turns the account off.
  explicit lineClock(int64_t baud);

  // How long a writer has to wait at `now` until no more than kAllowanceBytes of earlier
  // writes are still queued for the wire; zero when the line is free enough already.
  clock::duration waitBeforeWrite(clock::time_point now) const;

  // Records that `bytes` were handed to the driver at `now`.
  void wrote(size_t bytes, clock::time_point now);

  // The wire time of `bytes` at this line's rate.
  clock::duration wireTime(size_t bytes) const;

  // When the line will have room again (waitBeforeWrite is zero from then on).
  clock::time_point roomAt() const;

 private:
  std::chrono::nanoseconds perByte_;
  clock::time_point lineFreeAt_{};  // when the last byte handed over leaves the wire
};

// Who may write on the line next, and when. One instance guards one port: whoever holds it
// may use the port. Any thread.
class CAPABILITY("mutex") lineTurns {
 public:
  static constexpr int kWriters = 4;  // the three channels, then the daemon
  static constexpr int kDaemon = 3;
  // The writer a packet is written for: channel 0x40-0x42, or the daemon for anything else.
  static constexpr int writerOf(uint8_t channel) {
    const std::optional<size_t> i = channelIndex(channel);
    return i ? static_cast<int>(*i) : kDaemon;
  }

  lineTurns() = default;
  lineTurns(const lineTurns&) = delete;
  lineTurns& operator=(const lineTurns&) = delete;

  // Takes the line for `writer`. With `toWrite`, only once the line has room (see lineClock),
  // and among the writers waiting at that moment the one after the writer served last goes
  // first. Without, as soon as nobody holds it (to look at or change the port).
  void acquire(int writer, bool toWrite) ACQUIRE();
  void release() RELEASE();

  // The line's rate in bits per second; 0 or less turns the account off.
  void setBaud(int64_t baud);
  // Records that the holder handed `bytes` to the driver just now.
  void wrote(size_t bytes);
  // The wire time of `bytes` at the line's rate.
  lineClock::clock::duration wireTime(size_t bytes);

 private:
  int nextWriter() const;  // with m_ held: the waiting writer whose turn it is, or -1

  std::mutex m_;
  std::condition_variable changed_;
  bool busy_ = false;             // under m_: someone holds the line
  int waiting_[kWriters] = {};    // under m_: threads waiting, per writer
  int last_ = kDaemon;            // under m_: the writer served last
  lineClock line_{0};             // under m_
};

// Holds the line for one writer for its scope.
class SCOPED_CAPABILITY lineTurn {
 public:
  lineTurn(lineTurns& turns, int writer, bool toWrite = true) ACQUIRE(turns) : turns_(turns) {
    turns_.acquire(writer, toWrite);
  }
  ~lineTurn() RELEASE() { turns_.release(); }
  lineTurn(const lineTurn&) = delete;
  lineTurn& operator=(const lineTurn&) = delete;

 private:
  lineTurns& turns_;
};

}  // namespace duskvale
