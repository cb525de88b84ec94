// The serial link to the chip, and everything the daemon says to the chip on its own behalf.
//
// One serialEngine exists. Threads:
//   - `run` is the serial reader thread: it alone reads the port and touches the reassembler,
//     and it carries every chip packet to its end synchronously (device control, frame
//     conversion).
//   - `write`, `writeSequence` and the command senders may be called from any thread; `mu_`
//     makes each packet, and each sequence given to writeSequence, reach the wire whole.
//     Writers take turns in the order they came, and the line is kept from queueing more than
//     about one packet ahead (see line_clock.h).
// Locks: `mu_` guards the port and the lost-port count and is a leaf; infoMu is never held
// while the engine writes. The references given to `link` are not owned; they outlive the
// engine. The port comes from the opener given at construction (the real tty by default).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "device/chip_watch.h"
#include "device/line_clock.h"
#include "device/serial_port.h"
#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/error.h"
#include "settings/info.h"
#include "settings/mutex.h"

namespace duskvale {

class udpServer;
class ambeConversion;

class serialEngine {
 public:
  explicit serialEngine(portOpener openPort = openTermiosPort);
  serialEngine(const serialEngine&) = delete;
  serialEngine& operator=(const serialEngine&) = delete;
  ~serialEngine();

  void link(udpServer& u1, udpServer& u2, udpServer& u3, ambeConversion& conv);

  // Opens the device named by info.myCOMPort with the chip's line settings (921600 8N1, raw,
  // no flow control, exclusive). The error texts are the ones the user sees after
  // "Failed opening serial port:". Start-up only, before `run`.
  failure openCom() EXCLUDES(mu_, infoMu);

  // The serial reader thread's body; never returns. It loops over `readOnce` while the port
  // is there and over `reopenOnce` while it is lost, and sleeps for the pause each step asks
  // for.
  [[noreturn]] void run();

  // One step of the reader: one blocking read into `buf`, every byte read handed to
  // decodeAMBE. Returns how long the reader should rest before the next read: nothing after
  // bytes, 10 ms after an empty read, and after a read error (which is offered to readErrCh)
  // 10 ms doubling up to 1 s, until a read succeeds again. Reader thread only.
  //
  // A device that has gone (an input/output error, or a hung-up port that is readable but
  // delivers nothing) is closed: "Serial port lost: <error>" is printed, writes are dropped and
  // counted from then on, and the step asks for the one-second pause before the first reopen.
  std::chrono::milliseconds readOnce(std::span<uint8_t> buf);

  // While the port is lost: one attempt to open the configured path again, with the same
  // settings and checks as openCom. On success it prints "Serial port reopened: <n> packets
  // dropped", forgets that the chip was found (a chip that lost power has lost its packet
  // mode too) and writes the discovery sequence again. Returns the pause before the next
  // step: one second after a failed attempt. Reader thread only.
  std::chrono::milliseconds reopenOnce();

  // Whether the port has been lost and not yet reopened. Any thread; never waits for a writer.
  bool lost() const { return lost_.load(); }

  // Bumped by `run` on every turn of its loop. The real port's read gives up after a short
  // while without a byte, so a live reader moves it several times a second; a watchdog reads
  // it from any thread.
  uint64_t heartbeat() const { return heartbeat_.load(std::memory_order_relaxed); }

  // One step of the chip's watch (chip_watch.h) at `now`: notices a chip that stopped
  // answering, and resets, reopens and rediscovers it. `run` takes one after every read.
  // Reader thread only.
  void watchStep(chipWatch::clock::time_point now) EXCLUDES(mu_, infoMu);
  // What the chip is doing, for status lines; any thread.
  chipWatch::state chipState() const { return chipState_.load(std::memory_order_relaxed); }
  // Leaves the line's time account off when the port is opened: for harnesses that read the
  // port as fast as the kernel takes bytes, where waiting on a line that is not there only
  // slows them down. Before openCom.
  void unpaced() EXCLUDES(mu_) {
    lineTurn lock(mu_, lineTurns::kDaemon, false);
    paced_ = false;
  }
  // Replaces the clock the reader reads for the watch's deadlines (tests).
  void setClock(std::function<chipWatch::clock::time_point()> now) { now_ = std::move(now); }

  // Writes one whole packet to the chip. Prints "Comport is nil" without a port and
  // "Error in writing to serial: <text>" when the write fails; never retries. Every packet to
  // the chip goes through here or writeSequence.
  // `from` is the channel (0x40-0x42) the packet is written for, 0 for the daemon's own: the
  // line's turns go round them.
  void write(std::span<const uint8_t> p, uint8_t from = 0) EXCLUDES(mu_, infoMu);
  // Writes `packets` in order as one unit: nothing of another writer falls between them. For
  // the sequences whose replies the chip routes by the channel it last confirmed (a channel
  // preamble with a host's packet, discovery, the commands after the first product ID). A
  // packet whose write fails is reported like write() does; the rest are still written.
  void writeSequence(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from = 0)
      EXCLUDES(mu_, infoMu);

  // One step of the device-side reassembler; hands complete packets on by type.
  void decodeAMBE(uint8_t b);
  // Every byte of `bytes` through the reassembler, in order, exactly as decodeAMBE one at a
  // time would take them; the bytes inside a packet are copied in one go. Reader thread only.
  void decodeBytes(std::span<const uint8_t> bytes);

  // --- Device control ---------------------------------------------------------------------
  void setChannel(uint8_t ch);   // 61 00 01 00 ch
  void setParityOff();           // 61 00 04 00 3F 00 2F 14
  void setAMBEPacketMode();      // 61 00 07 00 34 05 00 00 07 00 00
  void requestProductID();       // 61 00 01 00 30
  void requestVersionString();   // 61 00 01 00 31
  void initMode(uint8_t ch) EXCLUDES(infoMu);  // the 37-byte channel initialisation packet
  // The eight packets that discover the chip, as one unit. The product-ID and version replies
  // they bring are the daemon's own: printed, never forwarded to a host.
  void writeDiscoverySequence() EXCLUDES(mu_);
  // A host's control packet `p` for channel `ch` behind the channel preamble (set channel,
  // parity off, set channel), as one unit, so the chip's answer follows ch's confirmation.
  void writeChannelControl(uint8_t ch, std::span<const uint8_t> p);

  // Handles one control packet from the chip (reader thread only); may change it in place.
  void handleSerialControl(packet p) EXCLUDES(infoMu);
  // Sends `p` to the channel server of info.currentChannel.
  void sendByCurrentChannel(const packet& p) EXCLUDES(infoMu);

  // The first read error; nothing takes it out.
  errorQueue readErrCh;

 private:
  // The one place where a packet meets the port: waits until the line has room, hands `p` to
  // the device and accounts its wire time; prints the write error, if any. The caller holds
  // mu_ and a port.
  void writeLocked(std::span<const uint8_t> p) REQUIRES(mu_);
  void dispatch(const packet& p);
  // The daemon's own packets (discovery, probes, resets, restoring the chip), as one unit;
  // counted apart from the hosts' so an outage can tell how many of theirs it lost.
  void writeOwn(std::initializer_list<std::span<const uint8_t>> packets) EXCLUDES(mu_, infoMu);
  // The 37-byte channel initialisation packet of channel `ch` from its rate slot.
  std::array<uint8_t, 37> initPacket(uint8_t ch) EXCLUDES(infoMu);
  // Writes packet mode, parity off and every channel's initialisation: the chip as the hosts
  // left it. Reader thread only.
  void restoreChip(chipWatch::clock::time_point now) EXCLUDES(mu_, infoMu);
  // Carries out what the watch asked for. Reader thread only.
  void act(chipWatch::action a, chipWatch::clock::time_point now) EXCLUDES(mu_, infoMu);
  // Closes the port, pulses the adapter's reset lines and opens it again. Reader thread only.
  void reopenForRecovery(chipWatch::clock::time_point now) EXCLUDES(mu_, infoMu);
  // Takes note of an outage the watch has just seen begin. Reader thread only.
  void noteOutage() {
    if (watch_.outageSince() && !outageNoted_) {
      hostWritesAtOutage_ = hostWritesAtHeard_;
      outageNoted_ = true;
    }
  }
  // Packets the hosts have had written so far (all writes but the daemon's own).
  uint64_t hostWrites() const {
    return writes_.load(std::memory_order_relaxed) - ownWrites_.load(std::memory_order_relaxed);
  }
  // Opens and sets up the configured device with openPort_.
  failure openPort(std::unique_ptr<serialPort>& out) EXCLUDES(infoMu);
  // Closes the port of a device that has gone and says so. Reader thread only.
  std::chrono::milliseconds losePort(const std::string& why) EXCLUDES(mu_);

  const portOpener openPort_;

  // Held around one packet's write to the port, or one sequence of them; taken in turns once
  // the line has room (line_clock.h). A leaf lock.
  lineTurns mu_;
  std::unique_ptr<serialPort> port_ GUARDED_BY(mu_);  // none before openCom and while lost
  bool paced_ GUARDED_BY(mu_) = true;                 // openCom turns the account on
  // The port went away after opening. Changed under mu_; an atomic so that a watchdog may read
  // it while a writer holds mu_.
  std::atomic<bool> lost_{false};
  uint64_t droppedWhileLost_ GUARDED_BY(mu_) = 0;     // writes since it went away

  // Reader thread only (and start-up before it runs). `reading_` is the port the reader reads:
  // the object port_ owns, or none while lost. The reader is the only thread that changes
  // port_ (under mu_), so it may read through its own copy without mu_, and a read never waits
  // for a writer.
  serialPort* reading_ = nullptr;
  chipReassembler reasm_;
  chipWatch watch_;
  std::function<chipWatch::clock::time_point()> now_ = chipWatch::clock::now;
  uint64_t hostWritesAtHeard_ = 0;  // hostWrites() when the chip last sent a packet
  uint64_t outageDropped_ = 0;      // writes dropped while the port was lost, this outage
  uint64_t hostWritesAtOutage_ = 0; // hostWrites() at the chip's last packet before it
  bool outageNoted_ = false;        // hostWritesAtOutage_ is this outage's

  // Any thread.
  std::atomic<uint64_t> writes_{0};     // packets handed to the port
  std::atomic<uint64_t> ownWrites_{0};  // of those, the daemon's own
  // Discovery's product-ID and version replies are still to come: they are the daemon's.
  std::atomic<bool> ownProductIdPending_{false};
  std::atomic<bool> ownVersionPending_{false};
  std::atomic<chipWatch::state> chipState_{chipWatch::state::starting};
  std::chrono::milliseconds readErrorPause_{0};  // current back-off after read errors
  std::atomic<uint64_t> heartbeat_{0};           // turns of the reader's loop

  udpServer* u1_ = nullptr;  // channel 0x40
  udpServer* u2_ = nullptr;  // channel 0x41
  udpServer* u3_ = nullptr;  // channel 0x42
  ambeConversion* conv_ = nullptr;
};

std::unique_ptr<serialEngine> newSerialEngine(portOpener openPort = openTermiosPort);

}  // namespace duskvale
