// Whose turn it is on the serial line to the chip, and when to look again.
//
// The chip has one serial line for its three channels, a way in and a way back, each carrying
// about 282 speech packets a second. What keeps a host that sends faster than that from holding
// up the others:
//   - the way in: the bytes handed to the driver but not yet on the wire are kept to about one
//     packet (lineClock, line_clock.h);
//   - the way back: every packet written owes an answer (owed_answers.h) whose size is known
//     or bounded: 16 bytes of channel data for a speech packet, 327 bytes of speech for 16 of
//     channel data. A request waits while the answers already owed would hold the way back for
//     longer than its own bytes take to reach the chip and a small allowance, so answers do not
//     pile up in the chip, where they would wait for each other on the way back;
//   - each channel is owed at most kOwedPerChannel answers by the chip at a time; a channel's
//     next packet waits for one of them, and what its host sends meanwhile waits in the
//     channel's own socket buffer, where the kernel drops and counts what does not fit. The
//     daemon's own packets are not bounded (a discovery is eight packets);
//   - among the writers that may go, the turn goes where it costs the others least: a short
//     request whose long answer can use an idle way back goes before a long request whose answer
//     is short, which it delays only by its few bytes. A writer passed over once goes next, so
//     none waits behind more than one unit of each of the others.
//
// The scheduler does no I/O, reads no clock, takes no lock and never sleeps: the times come in
// as arguments, and `next` says whose turn it is and when it comes, so that the threads
// (lineTurns, line_turns.h) only sleep until then or until something changes. Not thread-safe:
// its owner guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "device/line_clock.h"
#include "device/owed_answers.h"
#include "device/wire_account.h"
#include "packet/packet.h"

namespace duskvale {

class turnScheduler {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr int kWriters = 4;  // the three channels, then the daemon
  static constexpr int kDaemon = 3;
  // Answers the chip may owe one channel for packets it has heard; the daemon's own are not
  // bounded.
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
  // A waiting request, as `ask` numbered it.
  using ticket = uint64_t;

  // Whose turn comes first while the line is free, and when.
  struct turn {
    std::optional<ticket> who;  // none: nobody waits
    // Now or later: `who` may take the line from then on (`take`), and nobody sooner unless
    // something changes first (a request, a write, an answer, the line let go). Asked again
    // then, `next` may name a later time: what it foresaw (an owed answer given up) did not
    // free the line after all.
    clock::time_point at = clock::time_point::max();
  };

  // The line's rate in bits per second; 0 or less turns the account off (and with it the bound
  // per channel and the way back's; the ledger still matches answers). Off at first.
  void setBaud(int64_t baud, clock::time_point now);

  // `writer` waits from `now` to write `u`.
  ticket ask(int writer, const unit& u, clock::time_point now);
  // Whose turn comes first at `now`, with the line free. Lets go of owed answers past their
  // deadline first.
  turn next(clock::time_point now);
  // The turn of `t`, which `next` named for `now`, begins: it no longer waits, and every
  // other writer that could have gone now has been passed over once more.
  void take(ticket t, clock::time_point now);

  // The holder hands `bytes` to the driver at `now`, for `writer`, who asked at `asked`; the
  // packet brings `answer`. Owed before the write, since the answer can be read before the
  // write returns. Returns the packet's number, for `withdraw`.
  uint64_t writing(size_t bytes, int writer, const expectedAnswer& answer,
                   clock::time_point asked, clock::time_point now);
  // The packet numbered `seq` did not go whole: it brings no answer.
  void withdraw(uint64_t seq, clock::time_point now);
  // A packet arrived from the chip at `now`: the owed answer it is, if any.
  std::optional<answerOwner> answered(std::span<const uint8_t> p, clock::time_point now);
  // The port was closed: nothing it was asked will be answered.
  void forgetOwed(clock::time_point now);

  // The wire time of `bytes` at the line's rate.
  clock::duration wireTime(size_t bytes) const { return in_.wireTime(bytes); }
  // Requests waiting, and answers owed.
  size_t waiting() const { return waiting_.size(); }
  size_t owed() const { return owed_.entries().size(); }

 private:
  struct request {
    ticket id;
    int writer;
    unit u;
    clock::time_point since;
    int passes = 0;  // turns given to others while this one could have gone
  };

  // When `r` may go, by the way in, the way back and its channel's bound; none while the bound
  // holds it (until an answer comes or an owed one is given up).
  std::optional<clock::time_point> mayGoAt(const request& r, clock::time_point now) const;
  // When `r` may go by the way in and the way back alone, whatever its channel's bound.
  clock::time_point roomFor(const request& r, clock::time_point now) const;
  // When `r` may go at the soonest if nothing changes but the time.
  clock::time_point soonest(const request& r, clock::time_point now) const;
  // Among the requests that may go at `now`, the one whose turn it is; none if none may.
  const request* choose(clock::time_point now) const;
  // When `r` would have its answer if it went first, with the lines as given.
  clock::time_point answerTime(const request& r, clock::time_point now, clock::time_point inFree,
                               clock::time_point backFree) const;
  // The way back's account again from the ledger, the line's last known answer at `from`.
  void projectBack(clock::time_point from);

  // Writers choose() weighs at once; more requests than writers are a fault of the caller's.
  static constexpr size_t kChooseRoom = 16;

  std::vector<request> waiting_;  // in the order they asked
  ticket nextTicket_ = 0;
  int last_ = kDaemon;  // the writer served last
  bool paced_ = false;
  lineClock in_{0};
  wireAccount back_;
  owedAnswers owed_;
};

}  // namespace duskvale
