// The USB serial adapter that sits between the chip's line and the daemon on a user's board,
// as the common kind behaves (the three-channel sticks and most single-channel ones use it).
//
// Towards the daemon it holds what the chip sends and hands it on in USB packets of at most
// kPacketBytes: a packet leaves once that many have gathered, or once the latency timer has
// run out since the last packet left (with nothing held, the adapter still sends an empty
// packet when its timer runs out, so the timer runs on from there). Nothing leaves between the
// USB bus's frames: a packet goes at the first frame boundary at or after the moment it is
// due. Current kernels leave the timer at 16 ms; a driver asked for low latency sets it to 1.
//
// Towards the chip its transmit buffer (kTransmitBufferBytes) takes the daemon's bytes before
// the line has carried them, out of sight of the daemon's output queue; the receiving loop of
// the simulator models that by taking bytes that far ahead of the line (serve.cpp).
//
// Pure logic on times it is given, so that its tests need no clock. Not thread-safe: the
// simulator's transmitter guards it with its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace duskvale::chipsim {

class adapterModel {
 public:
  using clockType = std::chrono::steady_clock;
  static constexpr size_t kPacketBytes = 62;  // a 64-byte USB packet less two status bytes
  static constexpr std::chrono::microseconds kFrame{1000};  // the USB bus's frame
  static constexpr size_t kTransmitBufferBytes = 256;
  static constexpr std::chrono::milliseconds kLowLatencyTimer{1};

  // `timer`: the latency timer (at least 1 ms); `start`: a frame boundary, when the adapter
  // was plugged in.
  adapterModel(std::chrono::milliseconds timer, clockType::time_point start);

  // The timer from now on; the one running now keeps its start.
  void setTimer(std::chrono::milliseconds timer);
  std::chrono::milliseconds timer() const { return timer_; }

  // Bytes from the chip's line, the last bit of each in at `in[i]`; times never go back.
  void received(uint8_t byte, clockType::time_point in);

  // When the next packet leaves; nothing while nothing is held.
  std::optional<clockType::time_point> nextPacketAt() const;

  // Appends the bytes of every packet that has left by `now` to `out`, in order; returns how
  // many packets left.
  size_t deliver(clockType::time_point now, std::vector<uint8_t>& out);

  // Throws away what it holds, as an adapter that loses power does.
  void clear() { held_.clear(); }

 private:
  struct heldByte {
    uint8_t value;
    clockType::time_point in;
  };
  // The first frame boundary at or after `t`.
  clockType::time_point frameAtOrAfter(clockType::time_point t) const;

  std::chrono::milliseconds timer_;
  const clockType::time_point start_;
  clockType::time_point lastPacket_;  // when the last packet left (a frame boundary)
  std::deque<heldByte> held_;
};

}  // namespace duskvale::chipsim
