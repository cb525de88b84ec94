// Recording fakes of the two links (voice/links.h): what the middle of the bridge wrote to the
// chip and sent to each host, for rule tests of frame conversion, reply routing and host
// control that need neither a port nor a socket.
//
//   recordingChip chip;
//   recordingHosts hosts;
//   ambeConversion conv(chip, hosts);
//   conv.toHost(packet({0x61, 0x00, 0x02, 0x01, 0x41, 0xAA}));
//   EXPECT_EQ(hosts.take(), (sent{0x41, {0x61, 0x00, 0x01, 0x01, 0xAA}}));
//
// Any thread; each call is recorded whole under one lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <vector>

#include "tests/support/packets.h"
#include "voice/links.h"

namespace duskvale::testing {

// One unit written to the chip: who it was for, and its packets in order.
struct unit {
  uint8_t from = 0;
  std::vector<bytes> packets;
  friend bool operator==(const unit&, const unit&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const unit& u) {
  return os << "unit for 0x" << std::hex << int(u.from) << std::dec << " of "
            << u.packets.size() << " packets: " << ::testing::PrintToString(u.packets);
}

class recordingChip final : public chipLink {
 public:
  void writeUnit(std::initializer_list<std::span<const uint8_t>> packets, uint8_t from,
                 size_t = 0) override {
    unit u{from, {}};
    for (std::span<const uint8_t> p : packets) u.packets.emplace_back(p.begin(), p.end());
    std::lock_guard lock(mu_);
    units_.push_back(std::move(u));
  }
  // Recorded as a unit of its own; the answer is the next one the test set with answerWith,
  // or none (as from a chip that did not answer in time). The deadline is not waited for.
  std::optional<packet> writeAndAwait(std::span<const uint8_t> p, uint8_t from,
                                      std::chrono::steady_clock::time_point) override {
    writeUnit({p}, from);
    std::lock_guard lock(mu_);
    if (answers_.empty()) return std::nullopt;
    std::optional<packet> a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }
  // The chip's answer to the next packet written with writeAndAwait.
  void answerWith(const bytes& answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(packet(answer));
  }
  // The oldest unit not yet taken, if any.
  std::optional<unit> take() {
    std::lock_guard lock(mu_);
    if (units_.empty()) return std::nullopt;
    unit u = std::move(units_.front());
    units_.pop_front();
    return u;
  }

 private:
  std::mutex mu_;
  std::deque<unit> units_;
  std::deque<std::optional<packet>> answers_;
};

// One datagram sent to a channel's host.
struct sent {
  uint8_t channel = 0;
  bytes data;
  friend bool operator==(const sent&, const sent&) = default;
};
inline std::ostream& operator<<(std::ostream& os, const sent& s) {
  return os << "to 0x" << std::hex << int(s.channel) << std::dec << ": "
            << ::testing::PrintToString(s.data);
}

class recordingHosts final : public hostLink {
 public:
  void sendToHost(uint8_t channel, std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    sent_.push_back({channel, bytes(p.begin(), p.end())});
  }
  int8_t outputGain(uint8_t channel) const override {
    std::lock_guard lock(mu_);
    return isChannel(channel) ? gains_[channel - kChannel0] : 0;
  }
  void setOutputGain(uint8_t channel, int8_t dB) {
    std::lock_guard lock(mu_);
    gains_.at(channel - kChannel0) = dB;
  }
  // The oldest datagram not yet taken, if any.
  std::optional<sent> take() {
    std::lock_guard lock(mu_);
    if (sent_.empty()) return std::nullopt;
    sent s = std::move(sent_.front());
    sent_.pop_front();
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::deque<sent> sent_;
  std::array<int8_t, 3> gains_{};
};

}  // namespace duskvale::testing
