// Device control: what the daemon says to the chip on its own behalf, and what it does with
// what the chip sends.
//
// The serial reader hands it every packet the chip sends (`dispatch`) and a step of the chip's
// watch after every read (`watchStep`). It discovers the chip, puts it in packet mode, watches
// that it keeps answering (chip_watch.h), resets, reopens and rediscovers a chip that stopped,
// and gives a chip that came back what the hosts had set. Of the chip's control replies it keeps
// the answers to its own requests and the confirmations of what it set itself; the rest go to
// the host that asked, through reply routing (voice/): the serial link keeps who is owed each
// answer, in the order the chip gives them.
//
// Threads: everything but `writeDiscoverySequence` and `chipState` runs on the serial reader
// thread (and on a test's thread in its place). `writeDiscoverySequence` may also be called
// once at start-up while the reader runs; `chipState` from any thread. The engine and the
// converter given at construction are not owned and outlive this object.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device/chip_watch.h"
#include "device/owed_answers.h"
#include "packet/packet.h"
#include "settings/info.h"
#include "settings/mutex.h"
#include "voice/conversion.h"

namespace duskvale {

class serialEngine;

class deviceControl {
 public:
  deviceControl(serialEngine& serial, ambeConversion& conv) : serial_(serial), conv_(conv) {}
  deviceControl(const deviceControl&) = delete;
  deviceControl& operator=(const deviceControl&) = delete;

  // A whole packet from the chip, and whose answer it is, as the serial link's ledger of owed
  // answers matched it (none: nobody asked for it): control replies are handled here, channel
  // data and speech go to frame conversion.
  void dispatch(const packet& p, std::optional<answerOwner> owner = std::nullopt)
      EXCLUDES(infoMu);

  // One step of the chip's watch at `now` (the clock of setClock when not given): notices a
  // chip that stopped answering, and resets, reopens and rediscovers it.
  void watchStep(chipWatch::clock::time_point now) EXCLUDES(infoMu);
  void watchStep() EXCLUDES(infoMu) { watchStep(now_()); }

  // How long the reader may wait for the chip's next byte before the watch's next step is due
  // (nothing when it is due now), at most `longest`; and whether the line, as the watch last
  // saw it, has carried nothing either way for `quiet`. Reader thread only.
  std::chrono::milliseconds watchWait(std::chrono::milliseconds longest) const;
  bool lineQuietFor(chipWatch::clock::duration quiet) const {
    return now_() - watch_.lastActivity() >= quiet;
  }

  // The eight packets that discover the chip, as one unit: each channel selected with parity
  // off, then the product ID and the version. Their replies are the daemon's own: printed,
  // never forwarded to a host.
  void writeDiscoverySequence() EXCLUDES(infoMu);
  // Discovery after the port came back: the sequence, and the watch waits for its answer.
  void discover(chipWatch::clock::time_point now) EXCLUDES(infoMu);
  void discover() EXCLUDES(infoMu) { discover(now_()); }

  // The engine closed a port whose device has gone (or that stopped taking bytes `ago`); it
  // reopens it by itself.
  void portLost(chipWatch::clock::duration ago = chipWatch::clock::duration::zero());
  // The engine opened the port again after closing it; `dropped` writes were dropped while
  // it was away, for the outage's account.
  void portReopened(uint64_t dropped) {
    outageDropped_ += dropped;
    watch_.portReopened();
  }

  // What the chip is doing, for status lines; any thread.
  chipWatch::state chipState() const { return chipState_.load(std::memory_order_relaxed); }

  // What the chip last told the daemon of itself: its product ID and version texts, as the
  // console lines "Product ID:" and "Version:" gave them; empty before its first answer. Any
  // thread.
  struct identity {
    std::string productId;
    std::string version;
  };
  identity chipIdentity() const EXCLUDES(identityMu_);
  // Replaces the clock the watch's deadlines are read from (tests).
  void setClock(std::function<chipWatch::clock::time_point()> now) { now_ = std::move(now); }

  // One control packet from the chip, the answer to `owner`'s request; may change it in place
  // before it is forwarded. The daemon's own answers stay here; a host's go to that host
  // alone; one that nobody is owed (asked too long ago, or never) goes where the chip last
  // confirmed a channel.
  void handleSerialControl(packet p, std::optional<answerOwner> owner = std::nullopt)
      EXCLUDES(infoMu);

 private:
  // The chip's answers to the daemon's own requests (`daemons`), and confirmations of what it
  // set: true when `p` stops here. `firstProductId` says that this is the first product ID
  // heard.
  bool answerToDaemon(const packet& p, bool firstProductId, bool daemons) EXCLUDES(infoMu);
  // A reply on its way to the host that asked for it (`owner`, a channel), or, when nobody is
  // owed it, to the host of the channel the chip last confirmed.
  void forward(packet p, std::optional<answerOwner> owner) EXCLUDES(infoMu);
  // A product ID arrived: a chip found for the first time is put in packet mode, a chip back
  // from an outage gets the hosts' settings again.
  void productIdAnswered(bool firstProductId) EXCLUDES(infoMu);
  // Carries out what the watch asked for.
  void act(chipWatch::action a, chipWatch::clock::time_point now) EXCLUDES(infoMu);
  // Writes packet mode, parity off and every channel's initialisation: the chip as the hosts
  // left it.
  void restoreChip(chipWatch::clock::time_point now) EXCLUDES(infoMu);
  // Takes note of an outage the watch has just seen begin.
  void noteOutage();
  void sayWatchLines();

  serialEngine& serial_;
  ambeConversion& conv_;

  // Reader thread only.
  chipWatch watch_;
  std::function<chipWatch::clock::time_point()> now_ = chipWatch::clock::now;
  uint64_t hostWritesAtHeard_ = 0;   // hostWrites() when the chip last sent a packet
  uint64_t outageDropped_ = 0;       // writes dropped while the port was lost, this outage
  uint64_t hostWritesAtOutage_ = 0;  // hostWrites() at the chip's last packet before it
  bool outageNoted_ = false;         // hostWritesAtOutage_ is this outage's
  bool versionSaid_ = false;         // the version line said since the last product ID

  std::atomic<chipWatch::state> chipState_{chipWatch::state::starting};

  // Written by the reader as the answers come, read by whoever asks; a leaf.
  mutable mutex identityMu_;
  identity identity_ GUARDED_BY(identityMu_);
};

}  // namespace duskvale
