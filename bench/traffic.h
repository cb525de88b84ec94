// The host side of the round-trip benchmark: speech frames that carry a sequence number, the
// endpoints they are sent through, and the ways of sending them: one at a time for the
// round-trip latency, a bounded window in flight for throughput, and a steady stream, alone or
// beside another endpoint's flood, for how fairly the line is shared.
//
// Single-threaded. An endpoint owns its descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/reassembler.h"

namespace duskvale::bench {

// Host framing: 326-byte speech packets without a channel field (what a host sends the daemon).
// Device framing: 327 bytes with the channel field (what the chip receives; what a host must
// send through a plain relay).
enum class framing { host, device };

inline constexpr size_t kHostFrameSize = 326;
inline constexpr size_t kDeviceFrameSize = 327;

// The speech frame number `seq` in `f` for channel `channel`: the usual header, then 160
// samples whose first two carry `seq` and whose rest is a pattern of `seq`, so that a reply can
// be checked byte for byte.
std::vector<uint8_t> speechFrame(framing f, uint8_t channel, uint32_t seq);

// One way into a relay: a UDP socket connected to the relay's port on 127.0.0.1, or the pseudo-
// terminal itself (the floor: the simulator without any relay). Replies are reassembled from
// the byte stream with the chip-side reassembler, since a relay may deliver several packets, or
// part of one, per read.
class endpoint {
 public:
  static endpoint udp(uint16_t port, framing f, uint8_t channel);
  static endpoint tty(const std::string& path, framing f, uint8_t channel);
  endpoint() = default;
  ~endpoint();
  endpoint(endpoint&& other) noexcept;
  endpoint& operator=(endpoint&& other) noexcept;
  endpoint(const endpoint&) = delete;
  endpoint& operator=(const endpoint&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends frame `seq`; false when the write failed.
  bool send(uint32_t seq);
  // Reads once (the descriptor must be readable) and appends the sequence numbers of the whole,
  // correct frames that completed to `got`.
  void receive(std::vector<uint32_t>& got);

  uint64_t corrupt = 0;  // whole packets that were not a frame sent here, byte for byte
  uint64_t junk = 0;     // bytes the reassembler threw away

 private:
  int fd_ = -1;
  framing framing_ = framing::host;
  uint8_t channel_ = 0x40;
  chipReassembler reasm_;
};

// Waits up to `timeoutMs` for any of `fds` to be readable; the index of one, or -1.
int waitReadable(const std::vector<int>& fds, int timeoutMs);

// Round trips one frame at a time: each frame is sent when the previous answer is in.
struct sequentialResult {
  std::vector<int64_t> roundTripNs;  // one per answered frame
  uint64_t sent = 0;
  uint64_t lost = 0;  // no answer within the per-frame timeout
};
// Sends no new frame after `until`.
void runSequential(endpoint& ep, uint32_t& nextSeq, int frames,
                   std::chrono::steady_clock::time_point until, sequentialResult& out);

// Keeps up to `window` frames in flight on each endpoint until `framesEach` have been sent on
// each (or `timeLimit` passed), then waits for the stragglers.
struct windowResult {
  uint64_t sent = 0;
  uint64_t received = 0;  // distinct frames answered correctly
  uint64_t corrupt = 0;
  std::chrono::nanoseconds elapsed{0};  // first send to last answer
  uint64_t lost() const { return sent - received; }
};
windowResult runWindow(std::vector<endpoint*> eps, std::vector<uint32_t*> nextSeqs,
                       int framesEach, int window, std::chrono::seconds timeLimit);

// A steady stream on `ep`: one frame every `period`, each sent on its schedule whether or not
// the one before has been answered (as a host that codes live speech sends), its round trip
// timed from its send to its answer. When `flood` is given, that endpoint meanwhile keeps
// `window` frames in flight all along, as fast as they are answered, from a moment before the
// stream's first frame until its last answer; then its stragglers are waited for, so that the
// line is quiet again when this returns.
struct streamResult {
  sequentialResult stream;
  windowResult flood;  // empty without a flood
};
void runStream(endpoint& ep, uint32_t& nextSeq, int frames, std::chrono::nanoseconds period,
               endpoint* flood, uint32_t* floodSeq, int window, streamResult& out);

}  // namespace duskvale::bench
