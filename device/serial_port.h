// The serial port to the chip, as the serial engine sees it: read what has arrived, write one
// whole packet, tell a hung-up line from a quiet one. Closing is destruction.
//
// The real port is a tty set up by openTermiosPort; tests put an in-memory chip in its place
// (tests/support/rig.h). Threads: one reader calls `read`, `hungUp`, `pulseReset` and
// `cancelWrites` while writers call `write` one at a time (the engine's lock); an
// implementation must allow a read and a write at the same moment, must not make a write wait
// for a blocked read, and must let `cancelWrites` cut a waiting write short.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "settings/error.h"

namespace duskvale {

class portLatency;

// What one read delivered: `bytes` at the start of the buffer, or the operating system's error
// number in `osError` (0 when the read worked). A read of 0 bytes without an error is possible.
struct portRead {
  size_t bytes = 0;
  int osError = 0;
  // Nothing was read because the wait ended first: its time was up, or the reader was woken.
  // A port that reads 0 bytes at once (an in-memory chip with nothing to give) leaves it false.
  bool waitEnded = false;
};

// What one write did: 0 when every byte was handed to the device, else the operating system's
// error number; ETIMEDOUT when the device took no more before the write's deadline (a wedged
// adapter), ECANCELED when cancelWrites cut it short.
struct portWrite {
  int osError = 0;
};

class serialPort {
 public:
  virtual ~serialPort() = default;

  // Waits until at least one byte has arrived (or the line has hung up, or a short while has
  // passed, so that the reader can look at its clock), then places up to buf.size() bytes at
  // the start of `buf`.
  virtual portRead read(std::span<uint8_t> buf) = 0;
  // The same, waiting for the first byte no longer than `wait`, and no longer than until the
  // descriptor `wake` (an eventfd; -1 for none) is readable, which the read then empties: how
  // the reader sleeps until its next deadline and is still woken when it has other work. A
  // port without a descriptor of its own reads as the plain read does.
  virtual portRead readWaiting(std::span<uint8_t> buf, std::chrono::milliseconds wait,
                               int wake) {
    (void)wait;
    (void)wake;
    return read(buf);
  }
  // Hands every byte of `packet` to the device, waiting while it cannot take them, but never
  // for longer than `limit` in all.
  virtual portWrite write(std::span<const uint8_t> packet, std::chrono::nanoseconds limit) = 0;
  // After a read of 0 bytes: whether the line has hung up (the device went away), rather than
  // merely having had nothing to give.
  virtual bool hungUp() = 0;
  // Bytes written but not yet sent on the wire, where the device can tell (a UART); 0 where it
  // cannot (a pseudo-terminal, an in-memory chip).
  virtual size_t queuedForWire() { return 0; }
  // Does what resets the chip on adapters that wire it to the line: a break, and DTR and RTS
  // dropped for a moment. Nothing where there is no such line. Never waits for the output to
  // drain: what the device still holds for the wire is thrown away first.
  virtual void pulseReset() {}
  // The port is about to be closed: a write waiting for the device returns at once with
  // ECANCELED, and so does every later one; what the device still holds for the wire is
  // thrown away, so that closing does not wait for it either.
  virtual void cancelWrites() {}
};

// How the engine opens a port: the device path and baud rate from the settings, the open port
// in `out` on success. The error texts are the ones the user sees after "Failed opening serial
// port:".
using portOpener = std::function<failure(const std::string& path, int32_t baud,
                                         std::unique_ptr<serialPort>& out)>;

// The real port: opens `path` exclusively, raw, 8N1 at `baud`, without flow control. Its
// descriptor does not block: reads wait in poll, and writes wait for room with a deadline.
// Errors: "Serial port busy", "Permission denied", the system's text for any other failure to
// open ("no such file or directory"), and "Invalid serial port: error getting term settings:
// ...", "...: error setting term settings: ..." or "...: error configuring port: ..." when the
// device is no terminal or refuses a setting; the device is closed again after those.
//
// Once the port is set up, it asks the driver for low latency and reads the adapter's latency
// timer back (port_latency.h), through `latency`: the process's own by default.
failure openTermiosPort(const std::string& path, int32_t baud, std::unique_ptr<serialPort>& out);
failure openTermiosPortWith(const std::string& path, int32_t baud,
                            std::unique_ptr<serialPort>& out, portLatency& latency);

// The descriptor of a port that openTermiosPort opened, or -1 for any other port. For tests
// that check the descriptor's own flags.
int termiosPortFd(const serialPort& port);

}  // namespace duskvale
