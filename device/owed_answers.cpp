#include "device/owed_answers.h"

#include <algorithm>

namespace duskvale {

namespace {

using kind = expectedAnswer::kind;

// Device-framing channel data: header, channel field, field 0x01, the bit count, then the frame.
constexpr size_t kChannelDataOverhead = kHeaderSize + 3;
constexpr uint8_t kMostFrameBits = 255;
// What the chip's product-ID and version replies carry after their code, at most: a text with
// its closing zero byte. The simulated chip's are 10 and 48 bytes.
constexpr size_t kProductIdText = 16;
constexpr size_t kVersionText = 48;

size_t frameBytes(unsigned bits) { return (bits + 7) / 8; }

// The size of the chip's reply to control packet `p`: every field answered in order with its
// code and a status byte (a channel field with its code alone, the two requests with their
// texts), up to the first code whose value length is unknown; a reset field anywhere makes the
// whole reply the 5-byte ready packet. Zero when the packet has no field.
expectedAnswer controlAnswer(std::span<const uint8_t> p) {
  expectedAnswer a{kind::control, 0, p.size() > kHeaderSize ? p[kHeaderSize] : uint8_t{0}, 0};
  size_t body = 0;
  for (size_t i = kHeaderSize; i < p.size();) {
    const uint8_t code = p[i];
    if (code == kFieldReset || code == kFieldPacketMode) {
      a.code = kFieldReady;
      a.bytes = kHeaderSize + 1;
      return a;
    }
    if (isChannel(code)) {
      body += 1;
    } else if (code == kFieldProductId) {
      body += 1 + kProductIdText;
    } else if (code == kFieldVersion) {
      body += 1 + kVersionText;
    } else {
      body += 2;
    }
    const std::optional<size_t> len = fieldValueLength(code);
    if (!len) break;
    i += 1 + *len;
  }
  if (body == 0) return expectedAnswer{};
  a.bytes = std::min(kHeaderSize + body, kAnswerBound);
  return a;
}

}  // namespace

size_t channelDataBytes(const rateSlot& rate) {
  const unsigned bits = rate.back();  // the last rate byte is the frame's bit count
  return kChannelDataOverhead + frameBytes(bits == 0 ? kMostFrameBits : bits);
}

expectedAnswer answerTo(std::span<const uint8_t> p, size_t channelData) {
  if (p.size() < kHeaderSize) return expectedAnswer{};
  switch (typeByte(p.data())) {
    case kTypeControl:
      return controlAnswer(p);
    case kTypeSpeech:
      if (p.size() <= kHeaderSize) break;
      return expectedAnswer{kind::channelData, p[kHeaderSize], 0, channelData};
    case kTypeChannel:
      if (p.size() <= kHeaderSize) break;
      return expectedAnswer{kind::speech, p[kHeaderSize], 0, kDeviceSpeechPacketSize};
    default:
      break;
  }
  return expectedAnswer{kind::unknown, 0, 0, kAnswerBound};
}

uint64_t owedAnswers::add(int writer, const expectedAnswer& answer, clock::time_point asked,
                          clock::time_point arrives) {
  const uint64_t seq = nextSeq_++;
  if (answer.what != kind::none) owed_.push_back(entry{seq, writer, answer, asked, arrives});
  return seq;
}

void owedAnswers::withdraw(uint64_t seq) {
  std::erase_if(owed_, [&](const entry& e) { return e.seq == seq; });
}

std::optional<answerOwner> owedAnswers::answered(std::span<const uint8_t> p) {
  if (p.size() < kHeaderSize + 1) return std::nullopt;
  const uint8_t type = typeByte(p.data());
  const uint8_t first = p[kHeaderSize];
  // A data packet answers its channel's oldest data request whichever kind it is: the chip
  // always answers speech with channel data and channel data with speech, but a request the
  // chip answered in a way the ledger did not foresee must not hold its channel's place until
  // the deadline.
  auto expects = [&](const entry& e) {
    switch (type) {
      case kTypeControl:
        return e.answer.what == kind::control && e.answer.code == first;
      case kTypeChannel:
      case kTypeSpeech:
        return (e.answer.what == kind::channelData || e.answer.what == kind::speech) &&
               e.answer.channel == first;
      default:
        return false;
    }
  };
  auto it = std::find_if(owed_.begin(), owed_.end(), expects);
  if (type == kTypeControl && first == kFieldReady) {
    // The chip has just started: nothing asked of it before will be answered, and what it was
    // asked holds no channel's place any longer. Unasked for (it restarted by itself), that is
    // everything written so far.
    std::optional<answerOwner> owner;
    if (it != owed_.end()) owner = answerOwner{it->writer, it->asked, it->seq, it->answer.hosts};
    owed_.erase(owed_.begin(), it == owed_.end() ? it : std::next(it));
    return owner;
  }
  if (it == owed_.end()) return std::nullopt;
  const answerOwner owner{it->writer, it->asked, it->seq, it->answer.hosts};
  if (it == owed_.begin()) {  // the usual case: the oldest owed answer
    owed_.pop_front();
    return owner;
  }
  // What was written before it and expected the same kind of answer never got one: the chip
  // answers in order. Everything else written before it is passed over for now.
  auto sameKind = [&](const entry& e) {
    return type == kTypeControl ? e.answer.what == kind::control : expects(e);
  };
  std::deque<entry> kept;
  for (auto e = owed_.begin(); e != it; ++e) {
    if (sameKind(*e)) continue;
    e->passed = true;
    kept.push_back(*e);
  }
  kept.insert(kept.end(), std::next(it), owed_.end());
  owed_.swap(kept);
  return owner;
}

bool owedAnswers::expire(clock::time_point now) {
  const size_t before = owed_.size();
  std::erase_if(owed_, [&](const entry& e) { return now - e.arrives > kAnswerDeadline; });
  return owed_.size() != before;
}

int owedAnswers::owedAtChip(int writer, clock::time_point now) const {
  return static_cast<int>(std::count_if(owed_.begin(), owed_.end(), [&](const entry& e) {
    return e.writer == writer && !e.passed && e.arrives <= now;
  }));
}

std::optional<owedAnswers::clock::time_point> owedAnswers::firstDeadline(int writer) const {
  for (const entry& e : owed_) {
    if (e.writer == writer) return e.arrives + kAnswerDeadline;
  }
  return std::nullopt;
}

}  // namespace duskvale
