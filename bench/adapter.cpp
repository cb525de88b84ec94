/*
 * Adjusts a relay plan so that its simulator runs the adapter model, and checks the simulator's
 * log for the daemon's request. The check finds that log only if given the directory and tag the
 * relay was started with.
 */
#include "bench/adapter.h"

namespace duskvale::bench {

relayPlan withAdapter(relayPlan relays, adapterRequest request, const scratchDir& dir,
                      const std::string& tag) {
  const std::string control = dir.file(tag + "-adapter.fifo");
  relays.simOptions.insert(relays.simOptions.end(),
                           {"--adapter", std::to_string(kAdapterTimerMs), "--control", control});
  if (request == adapterRequest::honoured) {
    // Keeps the trailing slash, so /opt/bin/daemon gives /opt/bin/; a path without a slash gives
    // an empty prefix.
    const std::string bin = relays.daemonPath.substr(0, relays.daemonPath.rfind('/') + 1);
    relays.daemonEnvironment.push_back("LD_PRELOAD=" + bin + "libduskvale-adapter-driver.so");
    relays.daemonEnvironment.push_back("DUSKVALE_ADAPTER_CONTROL=" + control);
  }
  return relays;
}

bool requestReachedModel(const scratchDir& dir, const std::string& tag) {
  // startDuskvale names the simulator's log after the run and the relay.
  return waitForLine(dir.file(tag + "-Duskvale-chipsim.log"), "low-latency on", 2000).has_value();
}

}  // namespace duskvale::bench
