// What only tests and fuzzers set on a channel server: its waits shortened or its clock
// replaced, each before the server handles anything. The daemon never includes this header.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "host/udp_server.h"

namespace duskvale {

struct udpServer::testHooks {
  // Another interval than kListenRetry between attempts to listen. Before `run`.
  static void setListenRetry(udpServer& s, std::chrono::milliseconds every) {
    s.listenRetry_ = every;
  }
  // The clock that dates partial packets. Before any datagram.
  static void useClock(udpServer& s, std::function<senderReassembly::clock::time_point()> now) {
    s.now_ = std::move(now);
  }
  // Another wait than kRateVerdictWait, for a chip that answers from a thread a loaded machine
  // may hold up longer, or for a fuzzer that has no chip thread at all. Before the first packet.
  static void setRateVerdictWait(udpServer& s, std::chrono::milliseconds wait) {
    s.rateVerdictWait_ = wait;
  }
};

}  // namespace duskvale
