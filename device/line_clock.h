// Turns on the serial line to the chip, and the line's time account both ways.
//
// The chip has one serial line for its three channels, a way in and a way back, each carrying
// about 282 speech packets a second. What keeps a host that sends faster than that from holding
// up the others:
//   - the way in: the bytes handed to the driver but not yet on the wire are kept to about one
//     packet (`lineClock`), so a packet never waits behind kilobytes of another channel's in the
//     kernel's output queue. The driver's queue cannot be read on every port (a pseudo-terminal
//     always reports 0), so the line's time is accounted here from the bytes written and the
//     baud rate, exactly (`wireAccount`: no rounding per byte, so no drift);
//   - the way back: every packet written owes an answer (owed_answers.h) whose size is known
//     or bounded: 16 bytes of channel data for a speech packet, 327 bytes of speech for 16 of
//     channel data. A request waits while the answers already owed would hold the way back for
//     longer than its own bytes take to reach the chip and a small allowance, so answers do not
//     pile up in the chip, where they would wait for each other on the way back;
//   - each channel is owed at most kOwedPerChannel answers by the chip at a time; a channel's
//     next packet waits for one of them, and what its host sends meanwhile waits in the
//     channel's own socket buffer, where the kernel drops and counts what does not fit;
//   - among the writers that may go, the turn goes where it costs the others least: a short
//     request whose long answer can use an idle way back goes before a long request whose answer
//     is short, which it delays only by its few bytes. A writer passed over once goes next, so
//     none waits behind more than one unit of each of the others.
// Each channel server writes from its own thread and waits for its own packet, so what waits
// here is one unit per writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "device/owed_answers.h"
#include "packet/packet.h"
#include "settings/thread_annotations.h"

namespace duskvale {

// The time one way of a serial line is busy with the bytes put on it. Kept in bits, converted
// to time only as a whole, so that 921600 baud is 10850.69 ns a byte and not 10850: a rounding
// per byte would run the account 64 ppm fast, about 6 bytes a second at full load.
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

// The time account of the way in. Not thread-safe: its owner (lineTurns) guards it with its own
// mutex around every call.
class lineClock {
 public:
  using clock = std::chrono::steady_clock;

  // Bytes that may still be on their way when the next write starts: enough that the line
  // does not fall idle while the next writer wakes up, far less than one packet's wait.
  static constexpr size_t kAllowanceBytes = 192;

  explicit lineClock(int64_t baud) : line_(baud) {}

  // How long a writer has to wait at `now` until no more than kAllowanceBytes of earlier
  // writes are still queued for the wire; zero when the line is free enough already.
  clock::duration waitBeforeWrite(clock::time_point now) const;
  // Records that `bytes` were handed to the driver at `now`.
  void wrote(size_t bytes, clock::time_point now) { line_.add(bytes, now); }
  // The wire time of `bytes` at this line's rate.
  clock::duration wireTime(size_t bytes) const { return line_.wireTime(bytes); }
  // When the line will have room again (waitBeforeWrite is zero from then on).
  clock::time_point roomAt() const { return line_.freeAt() - wireTime(kAllowanceBytes); }
  // When the last byte handed over reaches the far end.
  clock::time_point freeAt() const { return line_.freeAt(); }

 private:
  wireAccount line_;
};

// Who may write on the line next, and when, and what the chip owes. One instance guards one
// port: whoever holds it may use the port. Any thread.
class CAPABILITY("mutex") lineTurns {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int kWriters = 4;  // the three channels, then the daemon
  static constexpr int kDaemon = 3;
  // Answers the chip may owe one channel for packets it has heard; the daemon's own are not
  // bounded (a discovery is eight packets).
  static constexpr int kOwedPerChannel = 2;
  // How far beyond the time a request's bytes take to reach the chip the answers owed before
  // it may keep the way back busy.
  static constexpr size_t kBackAllowanceBytes = lineClock::kAllowanceBytes;
  // The writer a packet is written for: channel 0x40-0x42, or the daemon for anything else.
  static constexpr int writerOf(uint8_t channel) {
    const std::optional<size_t> i = channelIndex(channel);
    return i ? static_cast<int>(*i) : kDaemon;
  }

  // What a writer is about to put on the line: its bytes, and the bytes of their answers.
  struct unit {
    size_t inBytes = 0;
    size_t backBytes = 0;
  };

  lineTurns() = default;
  lineTurns(const lineTurns&) = delete;
  lineTurns& operator=(const lineTurns&) = delete;

  // Takes the line for `writer` to write `u` once the turn policy above lets it. Returns when
  // the writer asked.
  clock::time_point acquire(int writer, const unit& u) ACQUIRE();
  // Takes the line as soon as nobody holds it, to look at or change the port.
  void acquireToChange() ACQUIRE();
  void release() RELEASE();

  // The line's rate in bits per second; 0 or less turns the account off (and with it the
  // bound per channel and the way back's; the ledger still matches answers).
  void setBaud(int64_t baud);
  // The holder is about to hand `bytes` to the driver, for `writer`, who asked at `asked`; the
  // packet brings `answer`. Owed before the write, since the answer can be read before the
  // write returns. Returns the packet's number, for `withdraw`.
  uint64_t writing(size_t bytes, int writer, const expectedAnswer& answer,
                   clock::time_point asked);
  // The packet numbered `seq` did not go whole: it brings no answer.
  void withdraw(uint64_t seq);
  // The wire time of `bytes` at the line's rate.
  clock::duration wireTime(size_t bytes);

  // A packet arrived from the chip: the owed answer it is, if any. `at` is set to the line's
  // clock reading. Any thread; does not wait for the line.
  std::optional<answerOwner> answered(std::span<const uint8_t> p, clock::time_point& at);
  // The port was closed: nothing it was asked will be answered.
  void forgetOwed();

  // The clock the account and the turns are read from (tests). With a clock of its own a
  // waiting writer waits for `clockMoved` instead of for the time.
  void setClock(std::function<clock::time_point()> now);
  void clockMoved();
  clock::time_point now();
  // Writers waiting for a turn now, and answers owed (tests).
  int waiting();
  size_t owed();

 private:
  struct request {
    int writer = kDaemon;
    unit u;
    clock::time_point since;
    int passes = 0;  // turns given to others while this one could have gone
    // Its thread sleeps on its own condition until `sleepUntil`, the soonest it could go as far
    // as it knew then; whoever changes what it knew wakes it only if it could now go sooner.
    std::condition_variable cv;
    clock::time_point sleepUntil = clock::time_point::max();
  };

  clock::time_point nowLocked();  // with m_ held
  // When `r` may go, by the way in, the way back and its channel's bound; none while the bound
  // holds it (until an answer comes or an owed one expires).
  std::optional<clock::time_point> mayGoAt(const request& r,
                                          clock::time_point now) const;  // with m_ held
  // When `r` may go by the way in and the way back alone, whatever its channel's bound.
  clock::time_point roomFor(const request& r, clock::time_point now) const;  // with m_ held
  // The waiting request whose turn it is at `now`, or none.
  request* choose(clock::time_point now);  // with m_ held
  // How long `me` sleeps before it looks again, when its turn has not come at `now`.
  clock::time_point sleepFor(const request& me, clock::time_point now) const;  // with m_ held
  // After a change that can only bring turns sooner (the line let go, an answer in, an owed one
  // given up): wakes the writer whose turn it now is, and those whose turn comes before they
  // meant to look again. A writer the change does not concern sleeps on.
  void wakeDue(clock::time_point now);  // with m_ held
  void wakeAll();                        // with m_ held
  // Writers choose() weighs at once; more threads than writers are a fault of the caller's.
  static constexpr size_t kChooseRoom = 16;
  // When `r` would have its answer if it went first, with the lines as given.
  clock::time_point answerTime(const request& r, clock::time_point now, clock::time_point inFree,
                               clock::time_point backFree) const;  // with m_ held
  // The way back's account again from the ledger, the line's last known answer at `from`.
  void projectBack(clock::time_point from);  // with m_ held

  // Everything below is under m_, a leaf: held only for a decision or an account's update,
  // never across a write to the port.
  std::mutex m_;
  std::condition_variable changed_;  // for those waiting to change the port
  int changers_ = 0;
  bool busy_ = false;  // someone holds the line
  std::vector<request*> waiting_;
  int last_ = kDaemon;  // the writer served last
  bool paced_ = false;
  lineClock in_{0};
  wireAccount back_;
  owedAnswers owed_;
  std::function<clock::time_point()> clock_;  // none: the steady clock
};

// Holds the line for one writer for its scope.
class SCOPED_CAPABILITY lineTurn {
 public:
  // To write `u` for `writer`.
  lineTurn(lineTurns& turns, int writer, const lineTurns::unit& u) ACQUIRE(turns)
      : turns_(turns), asked_(turns.acquire(writer, u)) {}
  // To look at or change the port.
  explicit lineTurn(lineTurns& turns) ACQUIRE(turns) : turns_(turns) { turns_.acquireToChange(); }
  ~lineTurn() RELEASE() { turns_.release(); }
  lineTurn(const lineTurn&) = delete;
  lineTurn& operator=(const lineTurn&) = delete;

  lineTurns::clock::time_point asked() const { return asked_; }

 private:
  lineTurns& turns_;
  lineTurns::clock::time_point asked_{};
};

}  // namespace duskvale
