// The serial link to the chip: the port, its reader and its writers.
//
// One serialEngine exists. Threads:
//   - `run` is the serial reader thread: it alone reads the port and touches the reassembler,
//     and it hands every chip packet, and a step of the chip's watch after every read, to
//     device control (device_control.h), synchronously.
//   - `writeUnit`, `write` and `writeAndAwait` may be called from any thread (the last waits
//     on its caller's thread for the answer the reader hands over); `mu_` makes each packet,
//     and each unit of packets, reach the wire whole. Writers take turns, and the line is kept from
//     queueing more than about one packet ahead (turn_scheduler.h). No write waits for ever: a
//     device that takes no bytes for the line's time of the packet plus kWriteGrace is hung,
//     and writes are dropped at once from then on until the reader has reopened it.
// Locks: `mu_` (the line's turns) is held around a unit's writes; `portMu_` guards which port
// is in use and the lost-port count, and is held only to look at or change them, never across
// a write, so the reader closes a port without waiting for a writer's turn. Both are leaves
// but for `portMu_` taken inside `mu_`; infoMu is never held while the engine writes. The device
// control given at construction is not owned and is only used once the reader runs; the port comes
// from the opener (the real tty by default).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "device/awaited_answers.h"
#include "device/line_clock.h"
#include "device/line_turns.h"
#include "device/serial_port.h"
#include "health/liveness.h"
#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/error.h"
#include "settings/info.h"
#include "settings/mutex.h"
#include "voice/links.h"

namespace duskvale {

class deviceControl;

class serialEngine final : public chipLink {
 public:
  // `control` takes every packet the reader reassembles and the watch's steps; it may be
  // built after the engine, as long as it is before `run` or a read.
  serialEngine(deviceControl& control, portOpener openPort = openTermiosPort);
  serialEngine(const serialEngine&) = delete;
  serialEngine& operator=(const serialEngine&) = delete;
  ~serialEngine() override;

  // Opens the device named by info.myCOMPort with the chip's line settings (921600 8N1, raw,
  // no flow control, exclusive). The error texts are the ones the user sees after
  // "Failed opening serial port:": the path, a colon and the opener's text
  // ("/dev/ttyUSB0: no such file or directory"), or "SERIAL.comport is empty". Start-up only,
  // before `run`.
  failure openCom() EXCLUDES(mu_, infoMu);

  // The serial reader thread's body; never returns. It loops over a read (readStep) while the
  // port is there and over `reopenOnce` while it is lost, takes a step of the chip's watch after
  // each, and sleeps for the pause each step asks for. A read waits for the chip's next byte
  // until the watch's next deadline. While the line has carried something in the last
  // kBusyLine, a read waits no longer than kBusyReadWait, so that a host's write is seen by the
  // watch in time without more ado; once the line has been quiet that long, the reader sleeps
  // until the watch's deadline (the idle probe, a minute away) and a host's write through
  // hostsWay() wakes it.
  [[noreturn]] void run();

  static constexpr std::chrono::milliseconds kBusyReadWait{100};
  static constexpr std::chrono::seconds kBusyLine{1};

  // The way to the chip for the hosts' packets (frame conversion, host control): writeUnit,
  // then a wake-up for a reader asleep on a quiet line, so that the watch counts the write's
  // answer from then on. One atomic add per unit while the line is busy; a system call only
  // for the first unit after the line has been quiet.
  chipLink& hostsWay() { return hostsWay_; }

  // A write that the device has not taken this long after the line's time for it, and what
  // was queued before it, means the device has stopped taking bytes.
  static constexpr std::chrono::milliseconds kWriteGrace{1000};

  // Pulses the adapter's reset lines, closes the port a moment and opens it again, for a chip
  // that does not answer. True when it is open again; otherwise the port counts as lost
  // ("Serial port lost: <error>") and the reader tries again once a second. Reader thread
  // only.
  bool reopenForRecovery() EXCLUDES(mu_, infoMu);

  // Whether `run` waits (for a byte, a deadline, the pause before a reopen) or works
  // (health/liveness.h); a watchdog reads it from any thread.
  uint64_t liveness() const { return work_.count(); }

  // Writes `packets` in order as one unit for writer `from` (a channel 0x40-0x42, or 0 for
  // the daemon's own), the last `hostsOwn` of them the host's own (chipLink::writeUnit): the
  // line's turns go round the writers. Prints "Comport is nil" without a port and "Error in
  // writing to serial: <text>" when a write fails; never retries, and the rest of the unit is
  // still written. Every packet to the chip goes through here.
  void writeUnit(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from,
                 size_t hostsOwn) override EXCLUDES(mu_, infoMu);
  // `p` as a unit of its own for channel `from`, and the chip's answer to it as the ledger
  // matches it (deliverAwaited), waited for until `deadline` on the caller's thread.
  std::optional<packet> writeAndAwait(std::span<const uint8_t> p, uint8_t from,
                                      std::chrono::steady_clock::time_point deadline) override
      EXCLUDES(mu_, infoMu);
  // The chip's answer `p` to the packet the ledger numbered `seq` (answerOwner::seq): true
  // when a writer waits for it in writeAndAwait and has it now, so that it goes nowhere else.
  // Reader thread only.
  bool deliverAwaited(uint64_t seq, const packet& p);
  // One packet, as a unit of its own: a host's own for a channel, else the daemon's.
  void write(std::span<const uint8_t> p, uint8_t from = 0) EXCLUDES(mu_, infoMu) {
    writeUnit({p}, from, isChannel(from) ? 1 : 0);
  }
  // The daemon's own packets (discovery, probes, resets, restoring the chip), as one unit;
  // counted apart from the hosts' so that an outage can tell how many of theirs it lost.
  void writeOwn(std::initializer_list<std::span<const uint8_t>> packets) EXCLUDES(mu_, infoMu);

  // Packets handed to the port so far, and of those the hosts' own (not the daemon's, nor the
  // preambles it writes ahead of a host's packet). Any thread.
  uint64_t writes() const { return writes_.load(std::memory_order_relaxed); }
  uint64_t hostWrites() const { return hostWrites_.load(std::memory_order_relaxed); }

  // What only tests, fuzzers and benchmarks reach: the reader driven a step at a time, the
  // line left unpaced, and what the engine keeps that nothing else in the daemon reads
  // (device/serial_engine_test_hooks.h).
  struct testHooks;

 private:
  // hostsWay(): the engine's writeUnit, then wakeParked.
  class wakingLink final : public chipLink {
   public:
    explicit wakingLink(serialEngine& engine) : engine_(engine) {}
    void writeUnit(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from,
                   size_t hostsOwn) override {
      engine_.writeUnit(packets, from, hostsOwn);
      engine_.wakeParked();
    }
    // Woken before the wait, so that the watch counts the write while the answer is awaited.
    std::optional<packet> writeAndAwait(std::span<const uint8_t> p, uint8_t from,
                                        std::chrono::steady_clock::time_point deadline) override {
      const std::optional<uint64_t> seq = engine_.writeAwaited(p, from);
      engine_.wakeParked();
      if (!seq) return std::nullopt;
      return engine_.awaited_.await(*seq, deadline);
    }

   private:
    serialEngine& engine_;
  };

  // writeUnit; when `awaitLast` is given, the answer to the unit's last packet is expected in
  // awaited_ and `*awaitLast` is set to its number once the packet has gone whole. `hostsCount`
  // of the last packets count as the host's own; `hostsAnswer` of them are answered to it.
  void writeUnitAwaiting(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from,
                         size_t hostsCount, size_t hostsAnswer,
                         std::optional<uint64_t>* awaitLast) EXCLUDES(mu_, infoMu);
  // `p` as a unit of its own whose answer is expected in awaited_: the packet's number, or
  // nothing when it did not go whole.
  std::optional<uint64_t> writeAwaited(std::span<const uint8_t> p, uint8_t from)
      EXCLUDES(mu_, infoMu);

  // One step of the reader: one read into `buf`, waiting at most `wait` and waking for wake_
  // (without one: the port's plain blocking read), every byte read through the reassembler to
  // device control. Returns how long the reader should rest before the next read: nothing
  // after bytes or a wait that ended (its time up, or woken), 10 ms after a read that came back
  // empty at once, and after a read error (which is offered to readErrCh_) 10 ms doubling up to
  // 1 s, until a read succeeds again.
  //
  // A port that a write found hung is reopened instead of read (reopenHung).
  // A device that has gone (an input/output error, or a hung-up port that is readable but
  // delivers nothing) is closed: "Serial port lost: <error>" is printed, writes are dropped and
  // counted from then on, and the step asks for the one-second pause before the first reopen.
  std::chrono::milliseconds readStep(std::span<uint8_t> buf,
                                     std::optional<std::chrono::milliseconds> wait);
  // While the port is lost: one attempt to open the configured path again, with the same
  // settings and checks as openCom. On success it prints "Serial port reopened: <n> packets
  // dropped" and tells device control, which discovers the chip afresh (a chip that lost
  // power has lost its packet mode too). Returns the pause before the next step: one second
  // after a failed attempt. Reader thread only.
  std::chrono::milliseconds reopenOnce();
  // After a write ran into its deadline (the reader's step then): "Serial port stopped taking
  // bytes; reopening it", then the port is closed (what it held for the wire thrown away) and
  // opened again at once, and device control discovers and restores the chip as after any
  // outage. Writes are dropped and counted from the deadline until the port is back. Returns
  // the pause before the next step. Reader thread only.
  std::chrono::milliseconds reopenHung() EXCLUDES(portMu_, infoMu);
  // Leaves the line's time account off when the port is opened: for harnesses that read the
  // port as fast as the kernel takes bytes, where waiting on a line that is not there only
  // slows them down. Before openCom.
  void unpaced() EXCLUDES(mu_) {
    lineTurn lock(mu_);
    paced_ = false;
  }

  // How long the next read may wait; marks the reader as parked for a long wait. Reader
  // thread only.
  std::chrono::milliseconds readerWait();
  // After a write: wakes a reader that sleeps on a quiet line. Any thread.
  void wakeParked();

  // The one place where a packet meets the port: waits until the line has room, hands `p`,
  // written for `writer` who asked at `asked`, to the device and accounts its wire time and
  // the answer it owes; prints the write error, if any. False when the port is hung or being
  // closed: the rest of the unit is dropped.
  // With `debug`, the packet gets its line in the debug log; with `hosts`, it counts as a
  // host's own.
  bool writeLocked(serialPort& port, std::span<const uint8_t> p, int writer,
                   const expectedAnswer& answer, lineTurns::clock::time_point asked, bool debug,
                   bool hosts, std::optional<uint64_t>* awaited = nullptr) REQUIRES(mu_)
      EXCLUDES(portMu_);
  // Counts `n` hosts' packets not written because the port is lost or hung.
  void dropLocked(size_t n) REQUIRES(mu_) EXCLUDES(portMu_);
  // What the chip will answer to `p`.
  static expectedAnswer expectedFor(std::span<const uint8_t> p) EXCLUDES(infoMu);
  // Opens and sets up the configured device with openPort_.
  failure openPort(std::unique_ptr<serialPort>& out) EXCLUDES(infoMu);
  // Puts an opened port in place of the lost one; the hosts' writes dropped while it was away.
  uint64_t adopt(std::unique_ptr<serialPort> opened) EXCLUDES(portMu_);
  // Closes the port (dropping writes from then on) and forgets a packet cut off by it. Never
  // waits for a writer: one that is waiting for the device is cut short, and the device is
  // closed when it has let go of it. Reader thread only.
  void closePort() EXCLUDES(portMu_);
  // Closes the port of a device that has gone and says so. Reader thread only.
  std::chrono::milliseconds losePort(const std::string& why) EXCLUDES(mu_);

  deviceControl& control_;
  const portOpener openPort_;

  // Held around one unit's write to the port; taken in turns once the line has room
  // (line_turns.h).
  lineTurns mu_;
  bool paced_ GUARDED_BY(mu_) = true;  // openCom turns the account on
  // The port in use: none before openCom and while lost. A writer holds its own reference for
  // the length of a write, so the device is closed only once no write is using it.
  mutable mutex portMu_;
  std::shared_ptr<serialPort> port_ GUARDED_BY(portMu_);
  // The port went away after opening. Changed under portMu_; an atomic so that a watchdog may
  // read it at any time.
  std::atomic<bool> lost_{false};
  // A write ran into its deadline; set by that writer, cleared when the reader closes the port.
  std::atomic<bool> hung_{false};
  // The read errors: the first is kept, and nothing in the daemon takes it out (the console has
  // said what matters by then); tests look at it.
  errorQueue readErrCh_;
  uint64_t droppedWhileLost_ GUARDED_BY(portMu_) = 0;  // hosts' writes since it went away
  // When the write that found the port hung began.
  std::chrono::steady_clock::time_point hungSince_ GUARDED_BY(portMu_);

  // Reader thread only (and start-up before it runs). `reading_` is the port the reader reads:
  // the object port_ holds, or none while lost. The reader is the only thread that changes
  // port_ (under portMu_), so it may read through its own copy without the lock, and a read
  // never waits for a writer.
  serialPort* reading_ = nullptr;
  chipReassembler reasm_;
  std::chrono::milliseconds readErrorPause_{0};  // current back-off after read errors

  // Any thread.
  std::atomic<uint64_t> writes_{0};     // packets handed to the port
  std::atomic<uint64_t> hostWrites_{0};  // of those, the hosts' own
  workCount work_;                      // moved by the reader

  // The reader's sleep on a quiet line: bit 0 of wakeWord_ says it sleeps (set by the reader
  // before a long wait), the rest counts the hosts' units written through hostsWay(). The
  // first writer that finds the bit set clears it and makes wake_ (an eventfd) readable, which
  // ends the wait.
  static constexpr uint64_t kParked = 1;
  std::atomic<uint64_t> wakeWord_{0};
  int wake_ = -1;
  uint64_t unitsAtStep_ = 0;  // the units counted at the last step of the watch; reader only
  wakingLink hostsWay_{*this};
  // Answers that a writer of writeAndAwait waits for; any thread.
  awaitedAnswers awaited_;
};

}  // namespace duskvale
