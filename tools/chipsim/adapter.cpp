#include "tools/chipsim/adapter.h"

#include <algorithm>

namespace duskvale::chipsim {

adapterModel::adapterModel(std::chrono::milliseconds timer, clockType::time_point start)
    : timer_(std::max(timer, std::chrono::milliseconds(1))), start_(start), lastPacket_(start) {}

void adapterModel::setTimer(std::chrono::milliseconds timer) {
  timer_ = std::max(timer, std::chrono::milliseconds(1));
}

void adapterModel::received(uint8_t byte, clockType::time_point in) {
  held_.push_back({byte, in});
}

adapterModel::clockType::time_point adapterModel::frameAtOrAfter(clockType::time_point t) const {
  if (t <= start_) return start_;
  const auto since = t - start_;
  const auto frames = (since + kFrame - clockType::duration(1)) / kFrame;  // rounded up
  return start_ + frames * kFrame;
}

std::optional<adapterModel::clockType::time_point> adapterModel::nextPacketAt() const {
  if (held_.empty()) return std::nullopt;
  // The timer runs from the last packet, empty ones included: the first run-out at or after
  // the first held byte came in, and never the very moment a packet left.
  const auto first = held_.front().in;
  auto runs = std::max<int64_t>(1, (first - lastPacket_ + timer_ - clockType::duration(1)) / timer_);
  auto due = lastPacket_ + runs * timer_;
  if (held_.size() >= kPacketBytes) due = std::min(due, held_[kPacketBytes - 1].in);
  return std::max(frameAtOrAfter(due), frameAtOrAfter(lastPacket_));
}

size_t adapterModel::deliver(clockType::time_point now, std::vector<uint8_t>& out) {
  size_t packets = 0;
  for (auto at = nextPacketAt(); at && *at <= now; at = nextPacketAt()) {
    // What has come in by the time the packet leaves goes in it, up to a packet's worth.
    size_t n = 0;
    while (n < held_.size() && n < kPacketBytes && held_[n].in <= *at) ++n;
    for (size_t i = 0; i < n; ++i) out.push_back(held_[i].value);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    lastPacket_ = *at;
    ++packets;
  }
  return packets;
}

}  // namespace duskvale::chipsim
