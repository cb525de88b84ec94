// What the packet path reads for every packet, and that changes only now and then: the debug
// switch, the allow list and each channel's rate.
//
// They live in `info` like every setting, written under infoMu by start-up (the configuration
// reader), a reload and host control (a host's rate). Each thread that reads them keeps copies
// of its own, taken under the read lock of infoMu, and takes them afresh only when infoMu has
// had a writer since (sharedMutex::writes): a packet costs one load of one word, shared by
// nobody's writes but the rare writer's, instead of a shared hold of infoMu that every packet
// thread would take in turn. A writer's change is seen by every thread's next read.
//
// Threads: any. The copies are the calling thread's own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "packet/packet.h"
#include "settings/info.h"

namespace duskvale {

struct liveSettings {
  bool debug = false;
  std::vector<allowedNet> allowedIPs;  // empty: every sender is accepted
  std::array<rateSlot, kChannelCount> rates{kDefaultRate, kDefaultRate, kDefaultRate};
};

// The calling thread's copies, as new as the last write to info that finished before the call.
// The reference stays good until this thread calls again; copy out what is needed beyond that.
// Never called with infoMu held.
const liveSettings& liveView() EXCLUDES(infoMu);

// Whether the allow list of `live` lets the 16-byte address at `source` in.
bool allows(const liveSettings& live, const uint8_t* source);

}  // namespace duskvale
