#include "device/chip_watch.h"

#include <utility>

namespace duskvale {

void chipWatch::discoverySent(clock::time_point now) {
  phase_ = phase::discovering;
  phaseSince_ = now;
  phaseTimed_ = true;
  heardSinceDiscovery_ = false;
}

bool chipWatch::productId(clock::time_point now) {
  heardSinceTick_ = true;
  lastActivity_ = now;
  awaitingSince_.reset();
  const bool cameBack = outageSince_.has_value();
  phase_ = phase::answering;
  discoveryAttempts_ = 0;
  saidNotAnswering_ = false;
  saidNoProductId_ = false;
  outageSince_.reset();
  return cameBack;
}

chipWatch::action chipWatch::ready(clock::time_point now) {
  heardSinceTick_ = true;
  lastActivity_ = now;
  while (!readyOwed_.empty() && readyOwed_.front() < now) readyOwed_.pop_front();
  if (!readyOwed_.empty()) {
    readyOwed_.pop_front();
    // The answer to the daemon's own reset: on to discovery. The answer to the packet-mode
    // command is only a confirmation.
    return phase_ == phase::resetting ? action::discover : action::none;
  }
  // Unasked: the chip restarted by itself and has forgotten its mode and rates.
  say("Chip restarted by itself; restoring its state");
  beginOutage(now);
  return action::discover;
}

void chipWatch::portLost(clock::time_point now) {
  answersTraffic_ = false;
  if (!outageSince_) outageSince_ = now;
  phase_ = phase::lost;
  awaitingSince_.reset();
}

void chipWatch::beginOutage(clock::time_point since) {
  answersTraffic_ = false;
  if (!outageSince_) outageSince_ = since;
  discoveryAttempts_ = 0;
}

chipWatch::action chipWatch::tick(clock::time_point now, uint64_t writes) {
  const bool wrote = writes != writesAtTick_;
  writesAtTick_ = writes;
  if (!phaseTimed_) {  // the first tick: start-up's discovery went out just before it
    phaseSince_ = now;
    phaseTimed_ = true;
  }
  // A write and an answer in the same step count as answered: the answer is the likelier
  // order, and a write it missed is caught by the next one or by the idle probe.
  if (heardSinceTick_) {
    heardSinceTick_ = false;
    lastActivity_ = now;
    awaitingSince_.reset();
    heardSinceDiscovery_ = true;
    if (phase_ == phase::doubting) phase_ = phase::answering;
  } else if (wrote) {
    lastActivity_ = now;
    if (!awaitingSince_) awaitingSince_ = now;
  }

  switch (phase_) {
    case phase::answering:
      if ((awaitingSince_ && now - *awaitingSince_ >= kReplyDeadline) ||
          (!awaitingSince_ && now - lastActivity_ >= kIdleProbe)) {
        phase_ = phase::doubting;
        phaseSince_ = now;
        if (!awaitingSince_) awaitingSince_ = now;
        return action::probe;
      }
      return action::none;
    case phase::doubting:
      if (now - phaseSince_ < kProbeDeadline) return action::none;
      say("Chip stopped answering; recovering");
      beginOutage(*awaitingSince_);
      phase_ = phase::resetting;
      phaseSince_ = now;
      return action::reset;
    case phase::resetting:
      if (now - phaseSince_ < kReadyDeadline) return action::none;
      phase_ = phase::discovering;  // the engine reports the reopen's outcome
      phaseSince_ = now;
      return action::reopen;
    case phase::discovering:
      if (now - phaseSince_ < kDiscoveryRetry) return action::none;
      phaseSince_ = now;
      answersTraffic_ = std::exchange(heardSinceDiscovery_, false);
      if (answersTraffic_) {
        // Whatever it answered shows the chip is alive: resetting it would only cost every
        // channel its frames in flight and a second of silence. Only the product ID is asked
        // again.
        discoveryAttempts_ = 0;
        if (!saidNoProductId_) {
          say("Chip answers but not its product-ID request; asking again every " +
              std::to_string(kDiscoveryRetry.count() / 1000) + " s");
          saidNoProductId_ = true;
        }
        return action::discover;
      }
      ++discoveryAttempts_;
      if (!saidNotAnswering_) {
        say("Chip does not answer; asking again every " +
            std::to_string(kDiscoveryRetry.count() / 1000) + " s");
        saidNotAnswering_ = true;
      }
      // A chip that hangs when the daemon starts is as hung as one that stopped later.
      if (discoveryAttempts_ % kReopenEvery == 0) return action::reopen;
      if (discoveryAttempts_ % kResetEvery == 0) {
        phase_ = phase::resetting;
        return action::reset;
      }
      return action::discover;
    case phase::lost:
      return action::none;
  }
  return action::none;
}

chipWatch::clock::time_point chipWatch::due() const {
  if (heardSinceTick_ || !phaseTimed_) return clock::time_point::min();
  switch (phase_) {
    case phase::answering:
      return awaitingSince_ ? *awaitingSince_ + kReplyDeadline : lastActivity_ + kIdleProbe;
    case phase::doubting:
      return phaseSince_ + kProbeDeadline;
    case phase::resetting:
      return phaseSince_ + kReadyDeadline;
    case phase::discovering:
      return phaseSince_ + kDiscoveryRetry;
    case phase::lost:
      return clock::time_point::max();
  }
  return clock::time_point::min();
}

chipWatch::state chipWatch::current() const {
  switch (phase_) {
    case phase::answering:
    case phase::doubting:
      return state::answering;
    case phase::lost:
      return state::portLost;
    case phase::resetting:
      return state::recovering;
    case phase::discovering:
      if (outageSince_) return state::recovering;
      if (answersTraffic_) return state::answering;
      return saidNotAnswering_ ? state::notAnswering : state::starting;
  }
  return state::starting;
}

std::string_view chipWatch::stateText(state s) {
  switch (s) {
    case state::starting:
      return "starting";
    case state::answering:
      return "answering";
    case state::notAnswering:
      return "not answering";
    case state::recovering:
      return "recovering";
    case state::portLost:
      return "port lost";
  }
  return "starting";
}

std::vector<std::string> chipWatch::takeLines() { return std::exchange(lines_, {}); }

}  // namespace duskvale
