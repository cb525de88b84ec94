// Whether the chip is answering, and what to do when it is not.
//
// A chip can stop answering while its port stays open (a firmware hang, a brown-out, a reset
// line glitch), or restart by itself and forget its packet mode and rates. The serial reader
// thread owns one chipWatch and tells it what happens on the line: each packet the chip sends,
// its product-ID and ready packets, a port lost and reopened. At each step it asks `tick` what
// to do now, and the watch answers with one action:
//   - a write that stays unanswered for kReplyDeadline puts the chip in doubt: a probe (a
//     command the chip always answers) is written; a chip that stays silent for
//     kProbeDeadline after it is hung;
//   - a hung chip is reset (0x33) and given kReadyDeadline for its ready packet; then its port
//     is closed and opened again; then it is discovered afresh (product ID and version), once
//     every kDiscoveryRetry until it answers;
//   - discovery that goes unanswered, from the daemon's first attempt on (a chip may already
//     hang when the daemon starts), resets the chip every kResetEvery attempts and reopens its
//     port every kReopenEvery. An attempt during which the chip sent anything at all (an
//     answer to the discovery's other packets, a host's speech) counts for none of these: the
//     chip is alive, and only its product ID is asked again;
//   - when the chip answers its product-ID request after any outage (a hang, a lost port, a
//     restart of its own), the engine restores what the hosts had set: packet mode, parity
//     off and each channel's rate.
// A host cannot set this off for the others: a packet the chip does not answer only leads to
// a probe, which the chip answers.
// The chip answers a reset and the packet-mode command with a ready packet, maybe late when its
// answers queue behind others: such a ready packet is owed for kReadyOwed, and one that comes
// while none is owed means the chip restarted by itself.
//
// The watch does no I/O and reads no clock: times come in as arguments, so a test takes it
// through a whole outage in a few lines. Reader thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskvale {

class chipWatch {
 public:
  using clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;

  static constexpr ms kReplyDeadline{500};     // a write unanswered this long: probe
  static constexpr ms kProbeDeadline{500};     // a probe unanswered this long: the chip hangs
  static constexpr ms kReadyDeadline{1000};    // a reset without its ready packet: reopen
  static constexpr ms kReadyOwed{5000};        // a ready packet late by this much never comes
  static constexpr ms kDiscoveryRetry{2000};   // discovery without a product ID: ask again
  static constexpr ms kIdleProbe{60000};       // nothing on the line this long: probe
  static constexpr int kResetEvery = 3;        // unanswered discovery attempts per reset
  static constexpr int kReopenEvery = 6;       // and per reopen of the port

  enum class action { none, probe, reset, reopen, discover };

  // What the chip is doing, as STATUS lines and counters tell it.
  enum class state { starting, answering, notAnswering, recovering, portLost };

  // The chip sent a packet (any). Cheap: only a flag until the next tick.
  void heard() { heardSinceTick_ = true; }

  // The daemon wrote the discovery sequence at `now`.
  void discoverySent(clock::time_point now);

  // A product-ID reply arrived. True when the chip has come back from an outage (see
  // outageSince) and the hosts' settings must be written to it again.
  bool productId(clock::time_point now);

  // The daemon wrote a packet that makes the chip restart (a reset or the packet-mode
  // command); the chip answers it with a ready packet.
  void expectReady(clock::time_point now) { readyOwed_.push_back(now + kReadyOwed); }
  // The port was closed and opened again: what the chip was asked through the old one will
  // not be answered. A reset that a hung chip never answered would otherwise still be owed,
  // and the restore's own ready packet taken for it; a restart of the chip's own that came
  // next would then pass for the restore's answer, and the chip would stay unrestored.
  void portReopened() { readyOwed_.clear(); }

  // A ready packet arrived. The action is `discover` when the chip has restarted (by itself,
  // or after the daemon's reset) and must be discovered and restored. A ready packet that
  // answers the daemon's own command, however late, is no restart.
  action ready(clock::time_point now);

  // The port went away; the engine reopens it by itself.
  void portLost(clock::time_point now);

  // What to do at `now`. `writes` counts every packet written to the chip so far: any change
  // since the last tick is a write that wants an answer.
  action tick(clock::time_point now, uint64_t writes);

  // When the next tick can have something to do if nothing is heard or written before it: the
  // reader sleeps until then. A time in the past means at once; clock::time_point::max() means
  // never (the port is lost: the engine reopens it on its own schedule).
  clock::time_point due() const;
  // When the last tick saw a packet heard or written.
  clock::time_point lastActivity() const { return lastActivity_; }

  state current() const;
  static std::string_view stateText(state s);

  // Console lines the watch has to say, oldest first; taking them empties the list.
  std::vector<std::string> takeLines();

  // The time an outage began, while one lasts: the chip's last answer before it.
  std::optional<clock::time_point> outageSince() const { return outageSince_; }

 private:
  enum class phase { discovering, answering, doubting, resetting, lost };

  void beginOutage(clock::time_point since);
  void say(std::string line) { lines_.push_back(std::move(line)); }

  phase phase_ = phase::discovering;
  bool heardSinceTick_ = false;
  uint64_t writesAtTick_ = 0;
  std::optional<clock::time_point> awaitingSince_;  // oldest write with no answer since
  clock::time_point lastActivity_{};                // last packet heard or written
  clock::time_point phaseSince_{};                  // when the current phase began
  bool phaseTimed_ = false;                         // phaseSince_ is set
  int discoveryAttempts_ = 0;  // in a row, without a packet heard during any of them
  bool heardSinceDiscovery_ = false;  // a packet heard since the last discovery was written
  bool saidNotAnswering_ = false;
  bool saidNoProductId_ = false;
  bool answersTraffic_ = false;  // the last discovery attempt heard the chip, without its ID
  std::optional<clock::time_point> outageSince_;
  std::deque<clock::time_point> readyOwed_;  // until when each owed ready packet may come
  std::vector<std::string> lines_;
};

}  // namespace duskvale
