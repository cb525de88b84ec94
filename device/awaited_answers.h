// Answers a writer waits for: a thread that wrote a packet to the chip and wants the chip's own
// answer to it, within a deadline, instead of the answer going its usual way.
//
// The writer names the packet by the number the line's ledger gave it (owed_answers.h), so the
// answer it gets is the one the ledger matched to that very packet: never the late answer to an
// earlier packet of the same kind. An answer that comes after its writer stopped waiting finds
// nobody here and goes its usual way.
//
// Any thread: writers call expect, cancel and await; the serial reader calls deliver. The one
// mutex is a leaf, held only to look at or change the slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "packet/packet.h"

namespace duskvale {

class awaitedAnswers {
 public:
  using clock = std::chrono::steady_clock;

  // The answer to packet `seq` will be waited for. Before the packet goes on the line: its
  // answer may be read before the write returns.
  void expect(uint64_t seq);
  // Packet `seq` did not reach the chip after all: nobody waits for its answer.
  void cancel(uint64_t seq);
  // The chip's answer `p` to packet `seq`, on the serial reader: true when a writer waits for
  // it and has it now (it then goes nowhere else).
  bool deliver(uint64_t seq, const packet& p);
  // Waits until `deadline` for the answer to packet `seq`; nothing when it has not come by
  // then, or `seq` was never expected. Either way nobody waits for it afterwards.
  std::optional<packet> await(uint64_t seq, clock::time_point deadline);

 private:
  struct slot {
    uint64_t seq;
    std::optional<packet> answer;
  };
  std::mutex m_;
  std::condition_variable arrived_;
  std::vector<slot> slots_;  // one per waiting writer: at most one per channel
};

}  // namespace duskvale
