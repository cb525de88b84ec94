// What only tests, fuzzers and benchmarks reach of the serial engine: the reader driven one
// step at a time on the caller's thread, a line left unpaced for harnesses that read the port as
// fast as the kernel takes bytes, and the state nothing else in the daemon reads. The daemon
// never includes this header.
#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "device/serial_engine.h"

namespace duskvale {

struct serialEngine::testHooks {
  // One step of the reader with the port's plain blocking read (serialEngine::readStep): the
  // pause it asks for. Reader thread only, with no `run` going.
  static std::chrono::milliseconds readOnce(serialEngine& e, std::span<uint8_t> buf) {
    return e.readStep(buf, std::nullopt);
  }
  // One attempt to open a lost port again (serialEngine::reopenOnce); the pause it asks for.
  static std::chrono::milliseconds reopenOnce(serialEngine& e) { return e.reopenOnce(); }
  // Before openCom: the line's time account stays off.
  static void unpaced(serialEngine& e) { e.unpaced(); }

  // The first read error, if any.
  static std::optional<error> readError(const serialEngine& e) { return e.readErrCh_.peek(); }
  // Whether the port has been lost and not yet reopened.
  static bool lost(const serialEngine& e) { return e.lost_.load(); }
  // Whether a write found the port hung and the reader has not yet reopened it.
  static bool hung(const serialEngine& e) { return e.hung_.load(); }
  // Writers waiting for the line's turn.
  static int writersWaiting(serialEngine& e) { return e.mu_.waiting(); }
};

}  // namespace duskvale
