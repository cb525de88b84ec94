// The answers the chip owes: one entry for each packet put on the line, in the order written.
//
// The chip answers every packet it can in the order it heard them: speech with channel data at
// the channel's rate, channel data with a 327-byte speech packet, a control packet with one
// control reply that opens with the packet's first field code (or the ready packet, for a
// reset). So each packet that arrives from the chip belongs to the oldest entry that expects
// its kind; entries older than it that expected the same kind were never answered and are let
// go. A ready packet (the chip has started, asked to or by itself) lets go of every entry
// before it. An entry whose answer never comes at all (a control code the chip ignores, a
// silent chip) is let go kAnswerDeadline after it was written.
//
// The ledger says who each answer is for (a reply goes to the writer that asked, the daemon's
// own stay with it), when that writer asked (the round trip), and what the way back still has
// to carry (turn_scheduler.h). Not thread-safe: its owner (turnScheduler) guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "packet/packet.h"
#include "settings/info.h"

namespace duskvale {

// What the chip sends back for one packet.
struct expectedAnswer {
  enum class kind : uint8_t { none, control, channelData, speech, unknown };
  kind what = kind::none;
  uint8_t channel = 0;  // the channel field of a data answer
  uint8_t code = 0;     // the first field code of a control reply
  size_t bytes = 0;     // its size on the way back; a bound where it cannot be told
  // The packet is a host's own (not a preamble or set-up the daemon wrote for it): its answer
  // goes to that host whatever it says, and it counts among the host's packets.
  bool hosts = false;
};

// The biggest packet the chip sends: the bound for an answer whose size cannot be told.
inline constexpr size_t kAnswerBound = kMaxPacket;
// The size of the channel data that the chip codes a speech frame into at `rate` (device
// framing: header, channel field, field 0x01, the bit count, the frame's bytes).
size_t channelDataBytes(const rateSlot& rate);
// What the chip answers to the device-framing packet `p`. `channelData` is the size of the
// channel data that a speech packet of p's channel comes back as (channelDataBytes).
expectedAnswer answerTo(std::span<const uint8_t> p, size_t channelData);

// Who an arriving packet was for, as the ledger matched it.
struct answerOwner {
  int writer;  // turnScheduler's writer: 0-2 the channels 0x40-0x42, 3 the daemon
  std::chrono::steady_clock::time_point asked;  // when that writer asked for the line
  uint64_t seq = 0;  // the number the ledger gave the packet it answers (owedAnswers::add)
  bool hosts = false;  // it answers a host's own packet (expectedAnswer::hosts)
};

class owedAnswers {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kAnswerDeadline{1000};

  struct entry {
    uint64_t seq;
    int writer;
    expectedAnswer answer;
    clock::time_point asked;    // the writer asked for the line
    clock::time_point arrives;  // its last byte reaches the chip, by the line's account
    bool passed = false;        // a packet written after it was answered first
  };

  // The packet being written for `writer` will bring `answer` (nothing when it brings none).
  // Returns the entry's number, for `withdraw`.
  uint64_t add(int writer, const expectedAnswer& answer, clock::time_point asked,
               clock::time_point arrives);
  // The packet numbered `seq` did not go out after all: nothing is owed for it.
  void withdraw(uint64_t seq);
  // The chip sent `p`: the entry it answers, taken out of the ledger, with the entries before
  // it that expected the same kind (never answered); none when no entry expects it.
  std::optional<answerOwner> answered(std::span<const uint8_t> p);
  // Lets go the entries that reached the chip more than kAnswerDeadline before `now`; true if
  // any went.
  bool expire(clock::time_point now);
  void clear() { owed_.clear(); }

  // Answers `writer` is owed for packets that have reached the chip by `now` (and that the
  // chip has not passed over).
  int owedAtChip(int writer, clock::time_point now) const;
  // When the oldest entry of `writer` will be let go at the latest.
  std::optional<clock::time_point> firstDeadline(int writer) const;

  const std::deque<entry>& entries() const { return owed_; }

 private:
  std::deque<entry> owed_;
  uint64_t nextSeq_ = 0;
};

}  // namespace duskvale
