// The serial engine: the port, its reader and reassembler, its writers. The real tty lives in
// serial_port.cpp, the chip's watch and what the daemon says to the chip in device_control.cpp.
#include "device/serial_engine.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include "debuglog/console.h"
#include "health/counters.h"
#include "settings/info.h"
#include "device/device_control.h"

namespace duskvale {

namespace {

using std::chrono::milliseconds;

constexpr size_t kReadBufferSize = 1024;        // bytes per read
constexpr milliseconds kEmptyReadPause{10};     // after a read that delivered nothing
constexpr milliseconds kFirstErrorPause{10};    // after the first of a run of read errors
constexpr milliseconds kLongestErrorPause{1000};
constexpr milliseconds kReopenInterval{1000};   // between attempts to open a lost device
constexpr milliseconds kClosedForRecovery{100};  // a hung chip's port, before it is reopened

// Read errors that mean the device itself has gone (a USB adapter unplugged, a board glitch).
bool deviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

}  // namespace

serialEngine::serialEngine(deviceControl& control, portOpener openPort)
    : control_(control), openPort_(std::move(openPort)) {}

serialEngine::~serialEngine() = default;

void serialEngine::writeUnit(std::initializer_list<std::span<const uint8_t>> packets,
                             uint8_t from) {
  // What each packet will bring back, worked out before the turn: a speech packet's answer is
  // channel data at its channel's rate, read under infoMu, which is never held on the line.
  constexpr size_t kPlanned = 8;  // the longest unit, the discovery sequence
  std::array<expectedAnswer, kPlanned> answers{};
  lineTurns::unit u;
  size_t i = 0;
  for (std::span<const uint8_t> p : packets) {
    const expectedAnswer a = expectedFor(p);
    if (i < kPlanned) answers[i] = a;
    ++i;
    u.inBytes += p.size();
    u.backBytes += a.bytes;
  }
  const int writer = lineTurns::writerOf(from);
  lineTurn lock(mu_, writer, u);
  if (!port_) {
    // While a lost device is away, hosts keep talking; a line per packet would drown the
    // console, so the packets are only counted and reported when the device is back.
    for (size_t n = 0; n < packets.size(); ++n) {
      if (lost_) {
        ++droppedWhileLost_;
        countOwn(chipCounters().droppedWhileLost);  // under mu_
      } else {
        consoleLine("Comport is nil");
      }
    }
    return;
  }
  i = 0;
  for (std::span<const uint8_t> p : packets) {
    writeLocked(p, writer, i < kPlanned ? answers[i] : expectedFor(p), lock.asked());
    ++i;
  }
}

expectedAnswer serialEngine::expectedFor(std::span<const uint8_t> p) {
  size_t channelData = 0;
  if (p.size() > kHeaderSize && typeByte(p.data()) == kTypeSpeech && isChannel(p[kHeaderSize])) {
    channelData = channelDataBytes(rateOf(p[kHeaderSize]));
  }
  return answerTo(p, channelData);
}

void serialEngine::writeOwn(std::initializer_list<std::span<const uint8_t>> packets) {
  ownWrites_.fetch_add(packets.size(), std::memory_order_relaxed);
  writeUnit(packets, 0);
}

void serialEngine::writeLocked(std::span<const uint8_t> p, int writer,
                               const expectedAnswer& answer, lineTurns::clock::time_point asked) {
  // The turn came when the line's own account had room; where the driver can tell (a UART),
  // what it still holds counts too, in case the line runs slower than its nominal rate.
  if (const size_t queued = port_->queuedForWire(); queued > lineClock::kAllowanceBytes) {
    std::this_thread::sleep_for(mu_.wireTime(queued - lineClock::kAllowanceBytes));
  }
  const failure f = port_->write(p);
  // A packet that did not go whole brings no answer to wait for.
  mu_.wrote(p.size(), writer, f ? expectedAnswer{} : answer, asked);
  writes_.fetch_add(1, std::memory_order_relaxed);
  if (f) {
    countOwn(chipCounters().writeErrors);  // under mu_
    consoleLine("Error in writing to serial:", f->text);
  }
}

void serialEngine::run() {
  std::array<uint8_t, kReadBufferSize> buf;  // the one buffer, reused for every read
  for (;;) {
    heartbeat_.fetch_add(1, std::memory_order_relaxed);
    milliseconds pause = reading_ == nullptr ? reopenOnce() : readOnce(buf);
    control_.watchStep();
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

void serialEngine::closePort() {
  {
    lineTurn lock(mu_);
    port_.reset();  // closes the device
    mu_.forgetOwed();  // nothing asked of it will be answered now
    lost_ = true;
    droppedWhileLost_ = 0;
  }
  reading_ = nullptr;
  reasm_.reset();  // a packet cut off by the loss is never completed
}

uint64_t serialEngine::adopt(std::unique_ptr<serialPort> opened) {
  lineTurn lock(mu_);
  reading_ = opened.get();
  port_ = std::move(opened);
  lost_ = false;
  return droppedWhileLost_;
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
  control_.dropped(adopt(std::move(opened)));
  return true;
}

milliseconds serialEngine::readOnce(std::span<uint8_t> buf) {
  if (reading_ == nullptr) return kReopenInterval;  // lost: the next step is a reopen
  const portRead r = reading_->read(buf);
  if (r.osError != 0) {
    // Nothing takes errors out of the queue; offer() drops the ones that find it full.
    readErrCh.offer(error{osErrorText(r.osError)});
    if (deviceGone(r.osError)) return losePort(osErrorText(r.osError));
    // The growing pause keeps a port that fails at once from costing a whole core.
    readErrorPause_ = readErrorPause_.count() == 0
                          ? kFirstErrorPause
                          : std::min(readErrorPause_ * 2, kLongestErrorPause);
    return readErrorPause_;
  }
  readErrorPause_ = milliseconds{0};
  if (r.bytes == 0) {
    if (!reading_->hungUp()) return kEmptyReadPause;
    error closed{"Port has been closed"};
    readErrCh.offer(closed);
    return losePort(closed.text);
  }
  reasm_.feed(buf.first(r.bytes), [this](std::span<const uint8_t> p) {
    lineTurns::clock::time_point at;
    const std::optional<answerOwner> owner = mu_.answered(p, at);
    // A data answer closes its own write's round trip, however many more are owed.
    if (owner && owner->writer != lineTurns::kDaemon && typeByte(p.data()) != kTypeControl) {
      channelCounters(p[kHeaderSize]).roundTrip.measured(at - owner->asked, at);
    }
    control_.dispatch(packet(p), owner);
  });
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

milliseconds serialEngine::reopenOnce() {
  std::unique_ptr<serialPort> opened;
  if (openPort(opened)) return kReopenInterval;
  const uint64_t dropped = adopt(std::move(opened));
  control_.dropped(dropped);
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
  return openPort_(path, baud, out);
}

failure serialEngine::openCom() {
  std::unique_ptr<serialPort> opened;
  if (failure f = openPort(opened)) return f;
  int32_t baud;
  {
    readerLock lock(infoMu);
    baud = info.mySerialBaudRate;
  }
  lineTurn lock(mu_);
  mu_.setBaud(paced_ ? baud : 0);
  reading_ = opened.get();
  port_ = std::move(opened);
  return std::nullopt;
}

}  // namespace duskvale
