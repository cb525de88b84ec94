// The chip behind a USB serial adapter of the common kind, as users' boards have it: the
// simulator's adapter model (duskvale-chipsim --adapter) with its latency timer at 16 ms, and
// the daemon's request for low latency either ignored, as by a driver that does not take it
// (what users of software that never asks get), or honoured, as Linux's FTDI driver does: the
// daemon then runs with the simulated adapter's driver preloaded (libduskvale-adapter-driver.so
// beside the daemon), which passes the request to the model through the simulator's control
// FIFO, and the timer drops to 1 ms.
#pragma once

#include <string>

#include "bench/procs.h"
#include "bench/relays.h"

namespace duskvale::bench {

enum class adapterRequest { ignored, honoured };
inline constexpr int kAdapterTimerMs = 16;

inline const char* requestName(adapterRequest r) {
  return r == adapterRequest::ignored ? "request ignored" : "request honoured";
}

// `relays` with the simulator behind the adapter model and, when honoured, the daemon started
// with the simulated driver; `tag` names the run's files.
relayPlan withAdapter(relayPlan relays, adapterRequest request, const scratchDir& dir,
                      const std::string& tag);

// Whether the model took the daemon's request in the run `tag` (the simulator said so in its
// log within a moment).
bool requestReachedModel(const scratchDir& dir, const std::string& tag);

}  // namespace duskvale::bench
