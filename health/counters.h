// The daemon's traffic counters: one set per chip channel and one for the chip, process-wide,
// counted where the traffic passes and read by whoever reports them (the console, the metrics
// file, the service manager's status).
//
// Counting is a relaxed atomic add (`count`), or a plain load and store where one thread
// writes the counter (`countOwn`): no lock, no allocation, nothing a packet waits for. The
// round trip of a channel takes one clock reading per data packet each way. Threads: any
// thread may read at any time; a reading is a set of values each true at some moment of the
// reading, not one instant of the whole. The counters live as long as the process.
//
// The places that count:
//   channel server (host/udp_server.cpp)  datagramsIn, refusedSenders, droppedAtLimit,
//                                         incompleteDropped, staleDropped,
//                                         answersToHost, answersWithoutClient
//   frame conversion (voice/)             packetsToChip
//   serial engine (device/)               writeErrors, droppedWhileLost, the round trip when
//                                         the chip's answer to a data packet passes
//   the chip watchdog (device/)           recoveries, resets: countChipRecovery/countChipReset
//   device control (device/)              unaskedAnswers
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "health/window_histogram.h"

namespace duskvale {

// A channel's round trip: from the moment a data packet asked for the serial line to the chip's
// answer to it. The serial link keeps the packets whose answers are owed (device/) and pairs
// each answer with its own write, so a backlogged chip reads as late as it is.
class roundTripMeter {
 public:
  using clock = std::chrono::steady_clock;

  // One answer arrived at `now`, `took` after its packet asked for the line. The serial reader.
  void measured(clock::duration took, clock::time_point now);

  // The q-quantile over the last minute (see windowHistogram); none without answers in it.
  std::optional<std::chrono::microseconds> quantile(double q, clock::time_point now) const {
    return window_.quantile(q, now);
  }
  // Round trips measured since start, and their sum.
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds total() const {
    return std::chrono::nanoseconds{totalNs_.load(std::memory_order_relaxed)};
  }

  void reset();

 private:
  windowHistogram window_;
  std::atomic<uint64_t> count_{0};    // the serial reader's own
  std::atomic<int64_t> totalNs_{0};    // the serial reader's own
};

// One channel's counters. The first group is counted on the channel server's thread alone
// (countOwn), the second on the serial reader's and the server's (count); each group has a
// cache line of its own, so the two threads do not take the line from each other on every
// packet.
struct channelCounts {
  // Every datagram the socket delivered, refused ones included.
  alignas(64) std::atomic<uint64_t> datagramsIn{0};
  // Datagrams dropped because the sender is not on a non-empty allow list.
  std::atomic<uint64_t> refusedSenders{0};
  // Datagrams the kernel dropped because the socket's receive buffer was full. They are seen
  // with the next datagram the socket delivers.
  std::atomic<uint64_t> droppedAtLimit{0};
  // Partial packets (the head of a packet split over a sender's datagrams) dropped unfinished:
  // the sender's next datagram began with a whole packet, or another sender needed the room.
  std::atomic<uint64_t> incompleteDropped{0};
  // Partial packets dropped because the rest did not come in time.
  std::atomic<uint64_t> staleDropped{0};
  // Data packets (channel data, speech) from the host handed to the serial link.
  std::atomic<uint64_t> packetsToChip{0};

  // Packets sent to the host: the chip's data packets and replies, the daemon's own answers.
  alignas(64) std::atomic<uint64_t> answersToHost{0};
  // Packets for the host dropped because no host has sent the channel a datagram yet.
  std::atomic<uint64_t> answersWithoutClient{0};
  // When a packet last went to the host (steady clock, nanoseconds since its epoch; 0: never).
  std::atomic<int64_t> lastToHostNs{0};
  // When the server last took a datagram from an allowed sender (the server's own; 0: never).
  // On a line of its own, as the server thread writes it and the sending threads do not.
  alignas(64) std::atomic<int64_t> lastFromHostNs{0};

  roundTripMeter roundTrip;
};

// The chip's counters.
struct chipCounts {
  std::atomic<uint64_t> recoveries{0};        // a chip that stopped answering brought back
  std::atomic<uint64_t> resets{0};            // resets of the chip
  // Counted under the serial engine's lock, which orders their writers (countOwn).
  std::atomic<uint64_t> writeErrors{0};       // packets whose write to the port failed
  // The hosts' own packets not written while the port was lost or hung (not the daemon's,
  // nor the channel preambles written ahead of a host's packet).
  std::atomic<uint64_t> droppedWhileLost{0};
  // Control replies that answer nothing the line's ledger still owed (the chip answered late,
  // or unasked): routed by the channel the chip last confirmed. The serial reader's own.
  std::atomic<uint64_t> unaskedAnswers{0};
  // Bytes handed whole to the port (under the serial engine's lock) and bytes read from it (the
  // serial reader's own): countOwn.
  std::atomic<uint64_t> bytesToChip{0};
  std::atomic<uint64_t> bytesFromChip{0};
};

// The counters of channel 0x40, 0x41 or 0x42. Any other byte gets a spare set that nothing
// reports, so a caller never has to check.
channelCounts& channelCounters(uint8_t channel);
chipCounts& chipCounters();

// One more of each, for the chip watchdog.
inline void countChipRecovery() { chipCounters().recoveries.fetch_add(1, std::memory_order_relaxed); }
inline void countChipReset() { chipCounters().resets.fetch_add(1, std::memory_order_relaxed); }

// Notes `now` in a last-activity stamp (lastToHostNs, lastFromHostNs); any thread.
inline void stampNow(std::atomic<int64_t>& stamp,
                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  stamp.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count(),
              std::memory_order_relaxed);
}

// Adds one to `counter`; any thread.
inline void count(std::atomic<uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
}
// Adds `n` to a counter that one thread at a time writes (its owner, or whoever holds the
// lock that orders its writers), with a plain load and store: no locked instruction. A second
// writer at the same moment would lose counts, never corrupt anything.
inline void countOwn(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Turns a socket's running count of dropped datagrams into new drops. The kernel's count only
// grows (modulo 2^32); each datagram carries it as it stood when the datagram was queued, so
// the counts arrive in order. The channel server's thread, one tracker per socket.
class kernelDropTracker {
 public:
  // The drops that `cumulative` adds to the last count seen; 0 for a datagram that carries no
  // count (0) or one that is not ahead of the last.
  uint32_t newDrops(uint32_t cumulative) {
    const uint32_t added = cumulative - seen_;
    if (cumulative == 0 || added == 0 || added > 0x7FFFFFFFu) return 0;
    seen_ = cumulative;
    return added;
  }

 private:
  uint32_t seen_ = 0;
};

// Every counter back to zero and every round trip forgotten, for tests: the counters are
// process-wide. Not while traffic is counted.
void resetCounters();

// --- Reading ----------------------------------------------------------------------------------

// What one channel's counters held when they were read.
struct channelFigures {
  uint8_t channel = 0;
  uint64_t datagramsIn = 0;
  uint64_t refusedSenders = 0;
  uint64_t droppedAtLimit = 0;
  uint64_t incompleteDropped = 0;
  uint64_t staleDropped = 0;
  uint64_t packetsToChip = 0;
  uint64_t answersToHost = 0;
  uint64_t answersWithoutClient = 0;
  // Over the last minute; none when the chip answered nothing in it.
  std::optional<std::chrono::microseconds> roundTripP50;
  std::optional<std::chrono::microseconds> roundTripP99;
  uint64_t roundTrips = 0;                     // measured since start
  std::chrono::nanoseconds roundTripTotal{};  // their sum
  // When a datagram last came from an allowed sender, and a packet last went to the host.
  std::optional<std::chrono::steady_clock::time_point> lastFromHost{};
  std::optional<std::chrono::steady_clock::time_point> lastToHost{};
};

struct chipFigures {
  uint64_t recoveries = 0;
  uint64_t resets = 0;
  uint64_t writeErrors = 0;
  uint64_t droppedWhileLost = 0;
  uint64_t unaskedAnswers = 0;
  uint64_t bytesToChip = 0;
  uint64_t bytesFromChip = 0;
};

struct healthFigures {
  std::array<channelFigures, 3> channels;  // 0x40, 0x41, 0x42
  chipFigures chip;
};

// Reads every counter; the round trips' quantiles as of `now`. Any thread.
healthFigures readCounters(std::chrono::steady_clock::time_point now =
                               std::chrono::steady_clock::now());

}  // namespace duskvale
