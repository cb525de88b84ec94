#include "device/device_control.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "debuglog/packet_log.h"
#include "device/line_turns.h"
#include "device/serial_engine.h"
#include "health/counters.h"
#include "packet/channel_fields.h"
#include "packet/commands.h"

namespace duskvale {

namespace {

// Where the product ID's channel count stands, after its field code: its eighth character.
constexpr size_t kProductIdDigit = 8;

// Bytes 5 to the end of a reply as text, without the zero bytes that pad its end.
std::string_view replyText(const packet& p) {
  size_t end = p.size();
  while (end > 5 && p[end - 1] == 0x00) --end;
  return std::string_view(reinterpret_cast<const char*>(p.data()) + 5, end - 5);
}

// The initialisation packet of channel `ch` with the rate its host last set.
std::array<uint8_t, kInitModeSize> initPacketOf(uint8_t ch) EXCLUDES(infoMu) {
  return initPacket(ch, rateOf(ch));
}

bool hostsSetRates() EXCLUDES(infoMu) {
  readerLock lock(infoMu);
  return info.ratep1 != kDefaultRate || info.ratep2 != kDefaultRate || info.ratep3 != kDefaultRate;
}

}  // namespace

void deviceControl::dispatch(const packet& p, std::optional<answerOwner> owner) {
  watch_.heard();
  hostWritesAtHeard_ = serial_.hostWrites();
  switch (typeByte(p.data())) {
    case kTypeControl:
      handleSerialControl(p, owner);
      break;
    case kTypeChannel:
      conv_.toHost(p);
      break;
    case kTypeSpeech:
      conv_.toHostSpeech(p);
      break;
    default:
      consoleLine("Serial parse issue");
      if (shouldDebug()) logDropped("chip", 0, dropReason::unknownType, p.bytes());
      break;
  }
}

void deviceControl::watchStep(chipWatch::clock::time_point now) {
  const chipWatch::action a = watch_.tick(now, serial_.writes());
  sayWatchLines();
  act(a, now);
  noteOutage();
  chipState_.store(watch_.current(), std::memory_order_relaxed);
}

std::chrono::milliseconds deviceControl::watchWait(std::chrono::milliseconds longest) const {
  const chipWatch::clock::time_point due = watch_.due();
  const chipWatch::clock::time_point now = now_();
  if (due <= now) return std::chrono::milliseconds{0};
  if (due - now >= longest) return longest;
  // Rounded up: a wait that ends a little before its deadline would only wake twice.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

void deviceControl::sayWatchLines() {
  for (const std::string& line : watch_.takeLines()) consoleLine(line);
}

void deviceControl::noteOutage() {
  if (watch_.outageSince() && !outageNoted_) {
    hostWritesAtOutage_ = hostWritesAtHeard_;
    outageNoted_ = true;
  }
}

void deviceControl::portLost(chipWatch::clock::duration ago) {
  watch_.portLost(now_() - ago);
  noteOutage();
}

// One unit: the chip routes its replies by the channel it last confirmed, so a host's preamble
// between these packets would send the product ID and version to that host.
void deviceControl::writeDiscoverySequence() {
  serial_.writeOwn({setChannelPacket(kChannel0), kParityOff, setChannelPacket(kChannel1),
                    kParityOff, setChannelPacket(kChannel2), kParityOff, kProductIdRequest,
                    kVersionRequest});
}

void deviceControl::discover(chipWatch::clock::time_point now) {
  writeDiscoverySequence();
  watch_.discoverySent(now);
}

void deviceControl::act(chipWatch::action a, chipWatch::clock::time_point now) {
  switch (a) {
    case chipWatch::action::none:
      return;
    case chipWatch::action::probe:
      serial_.writeOwn({kParityOff});  // always answered, and the answer is consumed
      return;
    case chipWatch::action::reset:
      countChipReset();
      watch_.expectReady(now);
      serial_.writeOwn({kReset});
      return;
    case chipWatch::action::reopen:
      if (serial_.reopenForRecovery()) discover(now);
      return;
    case chipWatch::action::discover:
      discover(now);
      return;
  }
}

void deviceControl::restoreChip(chipWatch::clock::time_point now) {
  const auto init0 = initPacketOf(kChannel0), init1 = initPacketOf(kChannel1),
             init2 = initPacketOf(kChannel2);
  // The packet-mode command restarts the chip's channels; their rates follow it.
  watch_.expectReady(now);
  serial_.writeOwn({kPacketMode, kParityOff, init0, init1, init2});
  {
    writerLock lock(infoMu);
    info.ambeFound = true;
  }
}

void deviceControl::handleSerialControl(packet p, std::optional<answerOwner> owner) {
  if (p.size() < 5) return;
  const uint8_t code = p[4];
  bool firstProductId = false;
  {
    writerLock lock(infoMu);
    if (code == kFieldProductId) {
      firstProductId = !info.ambeFound;
      info.ambeFound = true;
    } else if (isChannel(code)) {
      info.currentChannel = code;
    }
  }
  // A writer that waits for this very answer (a channel's initialisation, whose verdict on the
  // rate its host is told) takes it; nobody else sees it.
  if (owner && serial_.deliverAwaited(owner->seq, p)) return;
  // The answer to a host's own packet is that host's, whatever it says: its own chip would
  // have answered a parity mode or a channel field too. (A chip that restarted answers
  // nothing it was asked: the ready packet is always the daemon's.)
  if (owner && owner->hosts && owner->writer != lineTurns::kDaemon && code != kFieldReady) {
    if (code == kFieldProductId) productIdAnswered(firstProductId);
    forward(p, owner);
    return;
  }
  // The daemon's own, or its preamble's on a host's behalf.
  const bool daemons = owner.has_value();
  // Nobody is owed it: the rule from before answers were matched to their packets.
  if (!owner) countOwn(chipCounters().unaskedAnswers);
  if (answerToDaemon(p, firstProductId, daemons)) return;
  if (daemons) return;  // asked by the daemon in a form it did not foresee: no host's
  forward(p, owner);
}

deviceControl::identity deviceControl::chipIdentity() const {
  mutexLock lock(identityMu_);
  return identity_;
}

bool deviceControl::answerToDaemon(const packet& p, bool firstProductId, bool daemons) {
  switch (p[4]) {
    case kFieldProductId:
      productIdAnswered(firstProductId);
      // The answer to the daemon's own discovery is said on the console and goes no further:
      // no host asked for it. A host's own request is answered to that host alone, unprinted,
      // so a host that asks a thousand times writes nothing to the journal.
      if (!daemons) return false;
      if (p.size() > 5) {
        consoleLine("Product ID:", replyText(p));
        mutexLock lock(identityMu_);
        identity_.productId = replyText(p);
      }
      versionSaid_ = false;
      return true;
    case kFieldVersion:
      if (!daemons) return false;
      // Said once per product ID: a chip that answers everything but its product-ID request
      // is asked for both every few seconds, for as long as it runs.
      if (p.size() > 5 && !versionSaid_) consoleLine("Version:", replyText(p));
      if (p.size() > 5) {
        mutexLock lock(identityMu_);
        identity_.version = replyText(p);
      }
      versionSaid_ = true;
      return true;
    case kFieldReady: {
      // Never a host's: their resets are played out by the daemon. Either the chip's answer
      // to the daemon's own reset or packet-mode command, or the chip restarted by itself.
      const auto now = now_();
      const chipWatch::action a = watch_.ready(now);
      noteOutage();
      sayWatchLines();
      act(a, now);
      return true;
    }
    case kFieldParityMode:
    case kChannel0:
    case kChannel1:
    case kChannel2:
    case kFieldGain:
      return true;  // confirmations of what the daemon set itself; no host asked
    default:
      return false;
  }
}

void deviceControl::productIdAnswered(bool firstProductId) {
  const auto now = now_();
  const std::optional<chipWatch::clock::time_point> outage = watch_.outageSince();
  const uint64_t lost = serial_.hostWrites() - hostWritesAtOutage_ + outageDropped_;
  if (watch_.productId(now)) {
    countChipRecovery();
    restoreChip(now);
    char line[96];
    std::snprintf(line, sizeof line, "Chip answering again after %.1f s: %llu packets lost",
                  std::chrono::duration<double>(now - *outage).count(),
                  static_cast<unsigned long long>(lost));
    consoleLine(line);
    outageDropped_ = 0;
    outageNoted_ = false;
  } else if (firstProductId) {
    // The packet-mode command restarts the chip's channels. A host that set its rate before
    // the chip was first found (a chip slow to answer, a quick host) was answered and counts on
    // that rate: it goes to the chip again after the command.
    if (hostsSetRates()) {
      restoreChip(now);
    } else {
      watch_.expectReady(now);
      serial_.writeOwn({kPacketMode, kParityOff});
    }
  }
}

void deviceControl::forward(packet p, std::optional<answerOwner> owner) {
  // Hosts expect a single-channel chip: the eighth character of "AMBE3003..." becomes '0'. In
  // the answer to a host's own request the product ID may stand behind other fields; a reply
  // nobody is owed is read only by its first field.
  auto singleChannelId = [&](size_t i) {
    if (p[i] == kFieldProductId && i + kProductIdDigit < p.size()) p[i + kProductIdDigit] = 0x30;
  };
  if (owner) {
    forEachReplyField(p.bytes(), singleChannelId);
    const uint8_t channel = kChannels[static_cast<size_t>(owner->writer)];
    chipChannelToHost(p.bytes(), channel);  // its own chip calls its one channel 0x40
    conv_.sendReplyTo(channel, p);
  } else {
    // Nobody is owed it (unasked, or asked so long ago that its place was let go): the channel
    // the chip last confirmed is the best guess left.
    singleChannelId(kHeaderSize);
    conv_.sendByCurrentChannel(p);
  }
}

}  // namespace duskvale
