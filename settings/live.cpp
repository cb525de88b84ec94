#include "settings/live.h"

#include <algorithm>
#include <optional>

namespace duskvale {

namespace {

// This thread's copies and the count of infoMu's writers when they were taken; none before
// the thread's first read.
struct liveCopy {
  std::optional<uint64_t> writes;
  liveSettings settings;
};

void takeCopies(liveCopy& c) EXCLUDES(infoMu) {
  readerLock lock(infoMu);
  // Writers move the count while they hold the lock, so under it the count names these copies.
  c.writes = infoMu.writes();
  c.settings.debug = info.debug;
  // Assigned into the vector this thread already holds: no allocation while the list is no
  // longer than it was.
  c.settings.allowedIPs.assign(info.allowedIPs.begin(), info.allowedIPs.end());
  c.settings.rates = {info.ratep1, info.ratep2, info.ratep3};
}

}  // namespace

const liveSettings& liveView() {
  thread_local liveCopy copy;
  if (!copy.writes || *copy.writes != infoMu.writes()) takeCopies(copy);
  return copy.settings;
}

rateSlot rateOf(uint8_t ch) {
  const std::optional<size_t> i = channelIndex(ch);
  return i ? liveView().rates[*i] : kDefaultRate;
}

bool allows(const liveSettings& live, const uint8_t* source) {
  if (live.allowedIPs.empty()) return true;
  return std::any_of(live.allowedIPs.begin(), live.allowedIPs.end(),
                     [&](const allowedNet& n) { return n.matches(source); });
}

}  // namespace duskvale
