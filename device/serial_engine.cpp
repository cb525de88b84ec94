// The serial engine: the port, its reader and reassembler, its writers. The real tty lives in
// serial_port.cpp, the chip's watch and what the daemon says to the chip in device_control.cpp.
#include "device/serial_engine.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "debuglog/packet_log.h"
#include "device/device_control.h"
#include "health/counters.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

using std::chrono::milliseconds;

constexpr size_t kReadBufferSize = 1024;      // bytes per read
constexpr milliseconds kEmptyReadPause{10};   // after a read that delivered nothing
constexpr milliseconds kFirstErrorPause{10};  // after the first of a run of read errors
constexpr milliseconds kLongestErrorPause{1000};
constexpr milliseconds kReopenInterval{1000};    // between attempts to open a lost device
constexpr milliseconds kClosedForRecovery{100};  // a hung chip's port, before it is reopened

// The debug-log line of a packet from the chip: a data packet by the channel it names, a control
// reply by whose answer it is.
void logChipPacket(std::span<const uint8_t> p, const std::optional<answerOwner>& owner) {
  if (typeByte(p.data()) != kTypeControl && p.size() > kHeaderSize) {
    logFromChip(p[kHeaderSize], false, p);
  } else if (owner && owner->writer == lineTurns::kDaemon) {
    logFromChip(0, true, p);
  } else {
    logFromChip(owner ? kChannels[static_cast<size_t>(owner->writer)] : 0, false, p);
  }
}

// Read errors that mean the device itself has gone (a USB adapter unplugged, a board glitch).
bool deviceGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

}  // namespace

serialEngine::serialEngine(deviceControl& control, portOpener openPort)
    : control_(control),
      openPort_(std::move(openPort)),
      // Without it (no descriptors left) the reader never parks: it reads in short waits.
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

serialEngine::~serialEngine() {
  if (wake_ >= 0) close(wake_);
}

void serialEngine::writeUnit(std::initializer_list<std::span<const uint8_t>> packets,
                             uint8_t from, size_t hostsOwn) {
  writeUnitAwaiting(packets, from, hostsOwn, hostsOwn, nullptr);
}

std::optional<packet> serialEngine::writeAndAwait(std::span<const uint8_t> p, uint8_t from,
                                                  std::chrono::steady_clock::time_point deadline) {
  const std::optional<uint64_t> seq = writeAwaited(p, from);
  if (!seq) return std::nullopt;
  return awaited_.await(*seq, deadline);
}

std::optional<uint64_t> serialEngine::writeAwaited(std::span<const uint8_t> p, uint8_t from) {
  // The host's packet (its rate, as the chip's initialisation), whose answer the writer takes;
  // a late one is a confirmation the host has no use for.
  std::optional<uint64_t> seq;
  writeUnitAwaiting({p}, from, isChannel(from) ? 1 : 0, 0, &seq);
  return seq;
}

bool serialEngine::deliverAwaited(uint64_t seq, const packet& p) {
  return awaited_.deliver(seq, p);
}

void serialEngine::writeUnitAwaiting(std::initializer_list<std::span<const uint8_t>> packets,
                                     uint8_t from, size_t hostsCount, size_t hostsAnswer,
                                     std::optional<uint64_t>* awaitLast) {
  // What each packet will bring back, worked out before the turn: a speech packet's answer is
  // channel data at its channel's rate, read under infoMu, which is never held on the line.
  constexpr size_t kPlanned = 8;  // the longest unit, the discovery sequence
  std::array<expectedAnswer, kPlanned> answers{};
  lineTurns::unit u;
  size_t i = 0;
  const size_t n = packets.size();
  const int writer = lineTurns::writerOf(from);
  // Only a channel has packets of a host's own.
  if (writer == lineTurns::kDaemon) hostsCount = hostsAnswer = 0;
  for (std::span<const uint8_t> p : packets) {
    expectedAnswer a = expectedFor(p);
    a.hosts = i + std::min(hostsAnswer, n) >= n;
    if (i < kPlanned) answers[i] = a;
    ++i;
    u.inBytes += p.size();
    u.backBytes += a.bytes;
  }
  // Asked before the turn: infoMu is never taken while the line is held.
  const bool debug = shouldDebug();
  lineTurn lock(mu_, writer, u);
  std::shared_ptr<serialPort> port;
  bool lost = false;
  {
    mutexLock guard(portMu_);
    port = port_;
    lost = lost_;
  }
  if (!port && !lost) {
    for (size_t k = 0; k < n; ++k) consoleLine("Comport is nil");
    return;
  }
  size_t written = 0;
  if (port) {
    for (std::span<const uint8_t> p : packets) {
      expectedAnswer a = written < kPlanned ? answers[written] : expectedFor(p);
      if (written >= kPlanned) a.hosts = written + std::min(hostsAnswer, n) >= n;
      const bool last = written + 1 == n;
      const bool hosts = written + std::min(hostsCount, n) >= n;
      if (hung_ || !writeLocked(*port, p, writer, a, lock.asked(), debug, hosts,
                                last ? awaitLast : nullptr)) {
        break;
      }
      ++written;
    }
  }
  // While a lost or hung device is away, hosts keep talking; a line per packet would drown
  // the console, so the packets are only counted and reported when the device is back. What
  // counts is what the hosts lost: their own packets, not the preambles written for them.
  if (written < n) {
    dropLocked(std::min(n - written, std::min(hostsCount, n)));
    if (debug) {
      for (size_t k = written; k < n; ++k) {
        logDropped("chip", from, dropReason::portLost, packets.begin()[k]);
      }
    }
  }
}

void serialEngine::dropLocked(size_t n) {
  if (n == 0) return;
  countOwn(chipCounters().droppedWhileLost, n);  // under mu_
  mutexLock guard(portMu_);
  droppedWhileLost_ += n;
}

expectedAnswer serialEngine::expectedFor(std::span<const uint8_t> p) {
  size_t channelData = 0;
  if (p.size() > kHeaderSize && typeByte(p.data()) == kTypeSpeech && isChannel(p[kHeaderSize])) {
    channelData = channelDataBytes(rateOf(p[kHeaderSize]));
  }
  return answerTo(p, channelData);
}

void serialEngine::writeOwn(std::initializer_list<std::span<const uint8_t>> packets) {
  writeUnit(packets, 0, 0);
}

bool serialEngine::writeLocked(serialPort& port, std::span<const uint8_t> p, int writer,
                               const expectedAnswer& answer, lineTurns::clock::time_point asked,
                               bool debug, bool hosts, std::optional<uint64_t>* awaited) {
  // The turn came when the line's own account had room; where the driver can tell (a UART),
  // what it still holds counts too, in case the line runs slower than its nominal rate.
  const size_t queued = port.queuedForWire();
  if (queued > lineClock::kAllowanceBytes) {
    std::this_thread::sleep_for(mu_.wireTime(queued - lineClock::kAllowanceBytes));
  }
  // The line's time for this packet and what may still be ahead of it, and then some: a
  // device that has not taken the bytes by then has stopped taking them.
  const auto limit =
      mu_.wireTime(p.size() + std::max(queued, lineClock::kAllowanceBytes)) + kWriteGrace;
  const auto began = std::chrono::steady_clock::now();
  // In the order the packets meet the port; the line only copies the bytes into the log's queue.
  if (debug) logToChip(writer < lineTurns::kDaemon ? kChannels[static_cast<size_t>(writer)] : 0, p);
  const uint64_t seq = mu_.writing(p.size(), writer, answer, asked);
  // Expected before the write, like the ledger's entry: the answer can be read before the
  // write returns.
  if (awaited != nullptr) awaited_.expect(seq);
  const portWrite w = port.write(p, limit);
  // A packet that did not go whole brings no answer to wait for.
  if (w.osError != 0) {
    mu_.withdraw(seq);
    if (awaited != nullptr) awaited_.cancel(seq);
  } else if (awaited != nullptr) {
    *awaited = seq;
  }
  if (w.osError == ETIMEDOUT) {
    // Said once by the reader, which reopens the port; from here on nothing waits for it.
    // (Unless the reader has put another port in its place meanwhile.)
    mutexLock guard(portMu_);
    if (port_.get() == &port && !hung_) {
      hungSince_ = began;
      hung_ = true;
    }
    return false;
  }
  if (w.osError == ECANCELED) return false;  // the reader is closing the port
  writes_.fetch_add(1, std::memory_order_relaxed);
  if (hosts) hostWrites_.fetch_add(1, std::memory_order_relaxed);
  if (w.osError == 0) {
    countOwn(chipCounters().bytesToChip, p.size());  // under mu_
  } else {
    countOwn(chipCounters().writeErrors);  // under mu_
    consoleLine("Error in writing to serial:", osErrorText(w.osError));
  }
  return true;
}

void serialEngine::run() {
  std::array<uint8_t, kReadBufferSize> buf;  // the one buffer, reused for every read
  for (;;) {
    work_.working();
    milliseconds pause = reading_ == nullptr ? reopenOnce() : readStep(buf, readerWait());
    // A host's unit after this is one the watch may not have seen: it wakes a reader that
    // parks. Read before the step, so the step sees the writes of every unit counted here.
    unitsAtStep_ = wakeWord_.load() >> 1;
    control_.watchStep();
    if (pause.count() > 0) {
      work_.waiting();
      std::this_thread::sleep_for(pause);
    }
  }
}

milliseconds serialEngine::readerWait() {
  const milliseconds wait = control_.watchWait(chipWatch::kIdleProbe);
  if (wait <= kBusyReadWait) return wait;
  if (wake_ < 0 || !control_.lineQuietFor(kBusyLine)) return kBusyReadWait;
  // One word for the flag and the count of the hosts' units, changed only by read-modify-writes,
  // so that either a writer sees the flag or this sees its unit; and a writer that found the
  // port hung wants it reopened.
  const uint64_t before = wakeWord_.fetch_or(kParked);
  if ((before >> 1) != unitsAtStep_ || hung_.load()) {
    wakeWord_.fetch_and(~kParked);
    return milliseconds{0};
  }
  return wait;
}

void serialEngine::wakeParked() {
  if ((wakeWord_.fetch_add(2) & kParked) == 0) return;
  if ((wakeWord_.fetch_and(~kParked) & kParked) == 0) return;  // another writer woke it
  const uint64_t one = 1;
  ssize_t ignored = ::write(wake_, &one, sizeof one);
  (void)ignored;
}

void serialEngine::closePort() {
  std::shared_ptr<serialPort> closing;
  {
    mutexLock guard(portMu_);
    closing = std::move(port_);
    lost_ = true;
    hung_ = false;
  }
  // A writer still waiting for the device lets go of it at once; the last reference closes it.
  if (closing) closing->cancelWrites();
  closing.reset();
  mu_.forgetOwed();  // nothing asked of it will be answered now
  reading_ = nullptr;
  reasm_.reset();  // a packet cut off by the loss is never completed
}

uint64_t serialEngine::adopt(std::unique_ptr<serialPort> opened) {
  mutexLock guard(portMu_);
  reading_ = opened.get();
  port_ = std::move(opened);
  lost_ = false;
  // Counted since the port was last adopted: while it was lost, and while it hung before that.
  return std::exchange(droppedWhileLost_, 0);
}

bool serialEngine::reopenForRecovery() {
  // A break and a drop of DTR and RTS reset the chip on adapters that wire them to it.
  if (reading_ != nullptr) reading_->pulseReset();
  closePort();
  // A moment closed, as an unplugged adapter would be, so the other end sees the hang-up.
  std::this_thread::sleep_for(kClosedForRecovery);
  std::unique_ptr<serialPort> opened;
  if (failure f = openPort(opened)) {
    // From here on it is a lost port: the reader tries again once a second.
    control_.portLost();
    consoleLine("Serial port lost:", f->text);
    return false;
  }
  control_.portReopened(adopt(std::move(opened)));
  return true;
}

milliseconds serialEngine::readStep(std::span<uint8_t> buf, std::optional<milliseconds> wait) {
  if (reading_ == nullptr) return kReopenInterval;  // lost: the next step is a reopen
  if (hung_) return reopenHung();
  work_.waiting();
  const portRead r = wait ? reading_->readWaiting(buf, *wait, wake_) : reading_->read(buf);
  work_.working();
  if (wait) wakeWord_.fetch_and(~kParked);
  if (r.osError != 0) {
    // Nothing takes errors out of the queue; offer() drops the ones that find it full.
    readErrCh_.offer(error{osErrorText(r.osError)});
    if (deviceGone(r.osError)) return losePort(osErrorText(r.osError));
    // The growing pause keeps a port that fails at once from costing a whole core.
    readErrorPause_ = readErrorPause_.count() == 0
                          ? kFirstErrorPause
                          : std::min(readErrorPause_ * 2, kLongestErrorPause);
    return readErrorPause_;
  }
  readErrorPause_ = milliseconds{0};
  if (r.waitEnded) return milliseconds{0};
  if (r.bytes == 0) {
    if (!reading_->hungUp()) return kEmptyReadPause;
    error closed{"Port has been closed"};
    readErrCh_.offer(closed);
    return losePort(closed.text);
  }
  countOwn(chipCounters().bytesFromChip, r.bytes);  // the reader's own
  const bool debug = shouldDebug();
  const uint64_t discardedBefore = reasm_.discarded();
  reasm_.feed(buf.first(r.bytes), [this, debug](std::span<const uint8_t> p) {
    lineTurns::clock::time_point at;
    const std::optional<answerOwner> owner = mu_.answered(p, at);
    if (debug) logChipPacket(p, owner);
    // A data answer closes its own write's round trip, however many more are owed.
    if (owner && owner->writer != lineTurns::kDaemon && typeByte(p.data()) != kTypeControl) {
      channelCounters(p[kHeaderSize]).roundTrip.measured(at - owner->asked, at);
    }
    control_.dispatch(packet(p), owner);
  });
  // Bytes of the chip's stream that began no packet (line noise, a chip that restarted in the
  // middle of a packet) have no "From chip" line of their own.
  if (debug && reasm_.discarded() != discardedBefore) {
    logStray("chip", 0, reasm_.discarded() - discardedBefore);
  }
  // Only now may a writer that waits for one of these answers (its channel's bound, the way
  // back's room) take the line: the answers reach their hosts first.
  mu_.answersHandedOn();
  return milliseconds{0};
}

milliseconds serialEngine::losePort(const std::string& why) {
  closePort();
  control_.portLost();
  // Said once the port is closed: every write after this line is counted, none fails.
  consoleLine("Serial port lost:", why);
  readErrorPause_ = milliseconds{0};
  return kReopenInterval;
}

milliseconds serialEngine::reopenHung() {
  consoleLine("Serial port stopped taking bytes; reopening it");
  std::chrono::steady_clock::time_point since;
  {
    mutexLock guard(portMu_);
    since = hungSince_;
  }
  closePort();
  // The outage began no later than the write that the port did not take.
  control_.portLost(std::chrono::steady_clock::now() - since);
  readErrorPause_ = milliseconds{0};
  // A moment closed, so that the adapter (or the far end of a terminal) sees the hang-up.
  std::this_thread::sleep_for(kClosedForRecovery);
  std::unique_ptr<serialPort> opened;
  if (failure f = openPort(opened)) {
    consoleLine("Serial port lost:", f->text);
    return kReopenInterval;  // from here on a lost port: tried again once a second
  }
  control_.portReopened(adopt(std::move(opened)));
  control_.discover();
  return milliseconds{0};
}

milliseconds serialEngine::reopenOnce() {
  std::unique_ptr<serialPort> opened;
  if (openPort(opened)) return kReopenInterval;
  const uint64_t dropped = adopt(std::move(opened));
  control_.portReopened(dropped);
  consoleLine("Serial port reopened:", std::to_string(dropped) + " packets dropped");
  // The chip may have lost power with its port: once it answers, it gets back its mode and
  // every channel's rate.
  control_.discover();
  return milliseconds{0};
}

failure serialEngine::openPort(std::unique_ptr<serialPort>& out) {
  std::string path;
  int32_t baud;
  {
    readerLock lock(infoMu);
    path = info.myCOMPort;
    baud = info.mySerialBaudRate;
  }
  if (path.empty()) return error{"SERIAL.comport is empty"};
  // The opener's texts say what went wrong; the path says where, which a typo needs.
  if (failure f = openPort_(path, baud, out)) return error{printable(path) + ": " + f->text};
  return std::nullopt;
}

failure serialEngine::openCom() {
  std::unique_ptr<serialPort> opened;
  if (failure f = openPort(opened)) return f;
  int32_t baud;
  {
    readerLock lock(infoMu);
    baud = info.mySerialBaudRate;
  }
  {
    lineTurn lock(mu_);
    mu_.setBaud(paced_ ? baud : 0);
  }
  mutexLock guard(portMu_);
  reading_ = opened.get();
  port_ = std::move(opened);
  return std::nullopt;
}

}  // namespace duskvale
