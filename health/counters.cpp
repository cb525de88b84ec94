/*
 * Holds the process's health counters in one static block and copies them out as plain figures.
 * Counting code asks for the group of a channel or of the chip and changes its atomics in place,
 * while readCounters loads them one by one for the reports. No lock is taken here, so figures read
 * while others count may be from slightly different moments. A counter added to a group has to be
 * added to both resetCounters and readCounters by hand.
 */
#include "health/counters.h"

#include <algorithm>

namespace duskvale {

namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Relaxed is enough because no counter announces other data: each load or store is whole, but
// nothing may be concluded from the order in which two counters change.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr uint8_t kFirstChannel = 0x40;

struct allCounters {
  std::array<channelCounts, 3> channels;  // 0x40, 0x41, 0x42
  channelCounts spare;                    // any other channel byte; never read
  chipCounts chip;
};

// The process's counters, written by every thread that counts. Set up before any code runs (no
// guard on the way to them) and with nothing to tear down, so a thread still counting while
// the process exits finds them whole.
constinit allCounters gCounters;

allCounters& counters() { return gCounters; }

void zero(std::atomic<uint64_t>& c) { c.store(0, kRelaxed); }

// Zero marks a stamp that was never set and gives no time. The value is loaded once, so the test
// and the conversion see the same one.
std::optional<std::chrono::steady_clock::time_point> stampOf(const std::atomic<int64_t>& ns) {
  const int64_t v = ns.load(kRelaxed);
  if (v == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(nanoseconds(v)));
}

}  // namespace

void roundTripMeter::measured(clock::duration took, clock::time_point now) {
  // An answer timed on another thread's clock reading may seem to come a hair before its
  // request: it took no time.
  const nanoseconds ns = std::max(duration_cast<nanoseconds>(took), nanoseconds::zero());
  window_.record(ns, now);
  countOwn(count_);
  // A separate load and store, not one atomic addition: two threads measuring on the same meter
  // could lose a duration, so a meter needs a single writer at a time. A reader in between may see
  // the new count with the old total.
  totalNs_.store(totalNs_.load(kRelaxed) + ns.count(), kRelaxed);
}

void roundTripMeter::reset() {
  window_.reset();
  count_.store(0, kRelaxed);
  totalNs_.store(0, kRelaxed);
}

channelCounts& channelCounters(uint8_t channel) {
  allCounters& all = counters();
  // One unsigned comparison covers both sides of the range: 0x42 gives 2, the last channel; 0x43
  // gives 3 and 0x3f wraps to a huge number, so both get the spare group.
  const unsigned n = static_cast<unsigned>(channel - kFirstChannel);
  return n < all.channels.size() ? all.channels[n] : all.spare;
}

chipCounts& chipCounters() { return counters().chip; }

// Clears counter by counter, not in one step: a thread counting meanwhile may leave some of them
// above zero.
void resetCounters() {
  allCounters& all = counters();
  for (channelCounts* c : {&all.channels[0], &all.channels[1], &all.channels[2], &all.spare}) {
    for (std::atomic<uint64_t>* n : {&c->datagramsIn, &c->refusedSenders, &c->droppedAtLimit,
                                     &c->incompleteDropped, &c->staleDropped,
                                     &c->packetsToChip, &c->answersToHost,
                                     &c->answersWithoutClient}) {
      zero(*n);
    }
    c->roundTrip.reset();
    c->lastToHostNs.store(0, kRelaxed);
    c->lastFromHostNs.store(0, kRelaxed);
  }
  for (std::atomic<uint64_t>* n : {&all.chip.recoveries, &all.chip.resets, &all.chip.writeErrors,
                                   &all.chip.droppedWhileLost, &all.chip.unaskedAnswers,
                                   &all.chip.bytesToChip, &all.chip.bytesFromChip}) {
    zero(*n);
  }
}

healthFigures readCounters(std::chrono::steady_clock::time_point now) {
  allCounters& all = counters();
  healthFigures f;
  for (size_t i = 0; i < all.channels.size(); ++i) {
    const channelCounts& c = all.channels[i];
    channelFigures& out = f.channels[i];
    out.channel = static_cast<uint8_t>(kFirstChannel + i);
    out.datagramsIn = c.datagramsIn.load(kRelaxed);
    out.refusedSenders = c.refusedSenders.load(kRelaxed);
    out.droppedAtLimit = c.droppedAtLimit.load(kRelaxed);
    out.incompleteDropped = c.incompleteDropped.load(kRelaxed);
    out.staleDropped = c.staleDropped.load(kRelaxed);
    out.packetsToChip = c.packetsToChip.load(kRelaxed);
    out.answersToHost = c.answersToHost.load(kRelaxed);
    out.answersWithoutClient = c.answersWithoutClient.load(kRelaxed);
    // Both quantiles of every channel are taken at the same `now`, so they are judged against one
    // moment however long the loop takes.
    out.roundTripP50 = c.roundTrip.quantile(0.5, now);
    out.roundTripP99 = c.roundTrip.quantile(0.99, now);
    out.roundTrips = c.roundTrip.count();
    out.roundTripTotal = c.roundTrip.total();
    out.lastFromHost = stampOf(c.lastFromHostNs);
    out.lastToHost = stampOf(c.lastToHostNs);
  }
  f.chip.recoveries = all.chip.recoveries.load(kRelaxed);
  f.chip.resets = all.chip.resets.load(kRelaxed);
  f.chip.writeErrors = all.chip.writeErrors.load(kRelaxed);
  f.chip.droppedWhileLost = all.chip.droppedWhileLost.load(kRelaxed);
  f.chip.unaskedAnswers = all.chip.unaskedAnswers.load(kRelaxed);
  f.chip.bytesToChip = all.chip.bytesToChip.load(kRelaxed);
  f.chip.bytesFromChip = all.chip.bytesFromChip.load(kRelaxed);
  return f;
}

}  // namespace duskvale
