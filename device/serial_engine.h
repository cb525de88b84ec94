// The serial link to the chip, and everything the daemon says to the chip on its own behalf.
//
// One serialEngine exists. Threads:
//   - `run` is the serial reader thread: it alone reads the port and touches the reassembler,
//     and it carries every chip packet to its end synchronously (device control, frame
//     conversion).
//   - `write` and the command senders may be called from any thread; `mu` makes each packet
//     reach the wire whole. A sequence of packets is not held together.
// The references given to `link` are not owned; they outlive the engine.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/error.h"

namespace duskvale {

class udpServer;
class ambeConversion;

class serialEngine {
 public:
  serialEngine() = default;
  serialEngine(const serialEngine&) = delete;
  serialEngine& operator=(const serialEngine&) = delete;
  ~serialEngine();

  void link(udpServer& u1, udpServer& u2, udpServer& u3, ambeConversion& conv);

  // Opens the device named by info.myCOMPort with the chip's line settings (921600 8N1, raw,
  // no flow control, exclusive). The error texts are the ones the user sees after
  // "Failed opening serial port:".
  failure openCom();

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

  // Whether the port has been lost and not yet reopened. Reader thread only.
  bool lost() const { return lost_; }

  // The open device, or -1. For tests that need to stand another descriptor in for the port.
  int portFd() const { return port_.load(); }

  // Writes one whole packet to the chip. Prints "Comport is nil" without a port and
  // "Error in writing to serial: <text>" when the write fails; never retries.
  void write(std::span<const uint8_t> p);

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
  void initMode(uint8_t ch);     // the 37-byte channel initialisation packet
  // The eight packets that discover the chip, each its own write.
  void writeDiscoverySequence();

  // Handles one control packet from the chip (reader thread only); may change it in place.
  void handleSerialControl(packet p);
  // Sends `p` to the channel server of info.currentChannel.
  void sendByCurrentChannel(const packet& p);

  // The first read error; nothing takes it out.
  errorQueue readErrCh;

 private:
  std::mutex mu_;             // held around one platform write; a leaf lock
  std::atomic<int> port_{-1}; // the open device, or -1
  // Written by the reader thread under mu_; read by writers under mu_ and by the reader.
  bool lost_ = false;
  uint64_t droppedWhileLost_ = 0;  // guarded by mu_

  // Reader thread only.
  chipReassembler reasm_;
  std::chrono::milliseconds readErrorPause_{0};  // current back-off after read errors

  void dispatch(const packet& p);
  // Opens and sets up the configured device; on success `fd` is the open port.
  failure openPort(int& fd);
  // Closes the port of a device that has gone and says so. Reader thread only.
  std::chrono::milliseconds losePort(const std::string& why);

  udpServer* u1_ = nullptr;  // channel 0x40
  udpServer* u2_ = nullptr;  // channel 0x41
  udpServer* u3_ = nullptr;  // channel 0x42
  ambeConversion* conv_ = nullptr;
};

std::unique_ptr<serialEngine> newSerialEngine();

}  // namespace duskvale
