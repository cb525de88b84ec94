// Fuzzes what hosts can send: datagrams from several senders, with time passing between them,
// through a channel server's reassembly, host control and frame conversion, down to the bytes
// that reach the chip's serial port. The daemon's parts are the real bridge (startup/bridge.h)
// on an in-memory serial line; the sockets are never opened, the harness hands each datagram
// and its sender to the server's converterControl itself, on a clock of its own.
//
// Input: chunks of [server byte][sender byte][length byte][that many bytes]; each chunk is one
// datagram for server (server byte % 3) from sender (sender byte % 6: two ports of one IPv4
// address, another IPv4 address, two ports of ::1, a sixth, so that more senders may hold
// partial packets than a server keeps), sent (sender byte / 8) * 10 ms after the datagram
// before. Every input gets a fresh bridge and fresh rate slots, so an input replays the same
// way on its own.
//
// After each datagram the harness takes what that datagram made the daemon write to the port.
// Checked:
//   - the host-side reassembler gives the same packets for each sender's datagrams in bulk
//     (feedDatagram) as one byte at a time (startDatagram, then push), and every byte is in a
//     packet, held or discarded;
//   - the daemon writes the chip whole packets only: the chip's rules, with room for the
//     longest packet the daemon writes, split the stream without throwing a byte away, and
//     nothing is left unfinished after a datagram;
//   - no control packet carries a reset (0x33), the packet-mode field (0x34) or another
//     channel's field where the chip, walking its fields, would read one; data packets carry
//     the receiving server's channel at byte 4;
//   - where each host packet the chip gets came from (data packets with their channel field
//     taken out, speech samples aside while an input gain may be in force; control packets as
//     forwarded, a channel field 0x40 standing for the server's own channel): either whole from the datagram just sent, in order, or, first of all, one
//     sender's split packet joined back together: the tail of that sender's own datagrams to
//     the same server, all sent within the bound of a partial packet's life, then the head of
//     this datagram. Never bytes of two senders, never a stale partial joined to a fresh one,
//     and never a join at all when the datagram begins with a whole packet;
//   - a datagram of whole packets back to back gets every data packet of it to the chip, in
//     order; every other packet the chip gets is one the daemon builds itself (set channel,
//     parity off, channel initialisation, as the harness spells them).
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/sender_reassembly.h"
#include "host/udp_server_test_hooks.h"
#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/info.h"
#include "startup/bridge.h"
#include "voice/conversion.h"

namespace duskvale::fuzz {
namespace {

// Whether control packet `p`, written for the host of channel `own`, could reach beyond that
// channel: a reset (0x33), the packet-mode command (0x34) or another channel's field where the
// chip, walking the fields, would read one; behind a code whose value length is unknown, any
// such byte at all.
bool reachesBeyond(const bytes& p, uint8_t own) {
  auto beyond = [own](uint8_t b) {
    return b == 0x33 || b == 0x34 || (b >= 0x40 && b <= 0x42 && b != own);
  };
  for (size_t i = 4; i < p.size();) {
    if (beyond(p[i])) return true;
    const std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len) return std::any_of(p.begin() + static_cast<long>(i) + 1, p.end(), beyond);
    i += 1 + *len;
  }
  return false;
}

// One sender's datagrams to one server, reassembled in bulk and one byte at a time.
struct reassemblies {
  hostReassembler bulk, oneByte;
  uint64_t given = 0;  // bytes given to each
  uint64_t inPackets = 0;

  // Fails unless both ways give the same packets for datagram `d`.
  void take(const bytes& d) {
    std::vector<bytes> fromBulk, fromOneByte;
    bulk.feedDatagram(
        d, [&](std::span<const uint8_t> p) { fromBulk.emplace_back(p.begin(), p.end()); });
    oneByte.startDatagram(d);
    for (uint8_t b : d) {
      const std::span<const uint8_t> p = oneByte.push(b);
      if (!p.empty()) fromOneByte.emplace_back(p.begin(), p.end());
    }
    if (fromBulk != fromOneByte || bulk.discarded() != oneByte.discarded() ||
        bulk.held() != oneByte.held()) {
      fail("in bulk, the host-side reassembler gave other packets than one byte at a time", d);
    }
    given += d.size();
    for (const bytes& p : fromOneByte) inPackets += p.size();
    if (inPackets + oneByte.discarded() + oneByte.held() != given) {
      fail("the host-side reassembler lost count of the bytes it was given", d);
    }
  }
};

bool isData(const bytes& p) {
  return p[3] == kTypeChannel || p[3] == kTypeSpeech;
}

// Whether `p` is a packet the daemon builds itself for channel `ch` (any rate bytes).
bool ownPacket(const bytes& p, uint8_t ch) {
  if (p == oracle::setChannel(ch) || p == oracle::parityOff()) return true;
  return p.size() == oracle::kInitModeSize &&
         p == oracle::initMode(ch, p.data() + oracle::kInitRateAt);
}

// Host packet `want` against `got`, a data packet the chip got with its channel field taken
// out. With `samplesMayDiffer`, the samples of a full speech packet are not compared.
bool sameData(const bytes& want, const bytes& got, bool samplesMayDiffer) {
  if (!samplesMayDiffer || want[3] != kTypeSpeech || want.size() < kHostSpeechPacketSize) {
    return want == got;
  }
  if (want.size() != got.size()) return false;
  bytes a = want, b = got;
  std::fill(a.begin() + 6, a.begin() + 326, 0);
  std::fill(b.begin() + 6, b.begin() + 326, 0);
  return a == b;
}

using clock = senderReassembly::clock;

// One earlier datagram of a sender to a server.
struct sent {
  clock::time_point at;
  bytes data;
};

// The datagrams of one sender to one server that a partial packet may still be drawn from:
// those of the last bound, and no more than a packet's worth of bytes.
struct history {
  std::deque<sent> datagrams;

  void add(clock::time_point at, const bytes& d) {
    datagrams.push_back({at, d});
    size_t kept = 0;
    for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) kept += it->data.size();
    while (datagrams.size() > 1 && kept - datagrams.front().data.size() >= kMaxReassembledPacket) {
      kept -= datagrams.front().data.size();
      datagrams.pop_front();
    }
  }

  // The last `n` bytes sent, when they all came in datagrams sent no earlier than `since`.
  std::optional<bytes> tail(size_t n, clock::time_point since) const {
    bytes out;
    for (auto it = datagrams.rbegin(); it != datagrams.rend() && out.size() < n; ++it) {
      if (it->at < since) return std::nullopt;
      const size_t take = std::min(n - out.size(), it->data.size());
      out.insert(out.begin(), it->data.end() - static_cast<long>(take), it->data.end());
    }
    if (out.size() < n) return std::nullopt;
    return out;
  }
};

// A host's control packet as the host sent it, from what the chip got: the daemon names the
// host's channel 0x40 as the server's channel, walking the fields by their value lengths and,
// behind a code of unknown length, taking every byte as a field. A packet that named the
// server's channel itself (0x41 or 0x42) is never forwarded, so the way back is unique.
bytes asTheHostSentIt(bytes p, uint8_t channel) {
  if (channel == kChannel0) return p;
  for (size_t i = kHeaderSize; i < p.size();) {
    const std::optional<size_t> len = fieldValueLength(p[i]);
    if (!len) {
      for (size_t k = i + 1; k < p.size(); ++k) {
        if (p[k] == channel) p[k] = kChannel0;
      }
      break;
    }
    if (p[i] == channel) p[i] = kChannel0;
    i += 1 + *len;
  }
  return p;
}

// The host packets among what the chip got: data packets with their channel field taken out,
// and control packets other than the daemon's own, with their channel fields as the host wrote
// them.
std::vector<bytes> hostPackets(const std::vector<bytes>& got, uint8_t channel) {
  std::vector<bytes> out;
  for (const bytes& p : got) {
    if (isData(p)) {
      const packet host = withoutChannel(packet(std::span<const uint8_t>(p)));
      out.emplace_back(host.begin(), host.end());
    } else if (!ownPacket(p, channel)) {
      out.push_back(asTheHostSentIt(p, channel));
    }
  }
  return out;
}

// Where in `d`, at or after `from`, packet `p` first lies whole; none if nowhere.
std::optional<size_t> findIn(const bytes& p, const bytes& d, size_t from, bool samplesMayDiffer) {
  for (size_t k = from; k + p.size() <= d.size(); ++k) {
    const bytes here(d.begin() + static_cast<long>(k), d.begin() + static_cast<long>(k + p.size()));
    if (sameData(p, here, samplesMayDiffer)) return k;
  }
  return std::nullopt;
}

// Checks where each host packet the chip got for datagram `d` came from (see the top). The
// first may be a whole packet of `d` or a joined one, and a packet's bytes may occur in both
// places, so each way it may have come is tried; the rest must then lie whole in `d`, in
// order (taking each at its earliest place keeps the most room for those after it).
void checkProvenance(const std::vector<bytes>& got, const bytes& d, const history& before,
                     clock::time_point at, bool samplesMayDiffer) {
  if (got.empty()) return;
  auto restFits = [&](size_t from) {
    for (size_t i = 1; i < got.size(); ++i) {
      const std::optional<size_t> k = findIn(got[i], d, from, samplesMayDiffer);
      if (!k) return false;
      from = *k + got[i].size();
    }
    return true;
  };
  const bytes& first = got.front();
  std::vector<size_t> ends;  // where in `d` the first packet may end
  const std::optional<size_t> whole = findIn(first, d, 0, samplesMayDiffer);
  if (whole) ends.push_back(*whole + first.size());
  // A datagram that begins with a whole packet is read afresh: its packets are all its own.
  if (beginsWithWholePacket(d) && (!whole || !restFits(*whole + first.size()))) {
    fail("a datagram that begins with a whole packet (" + hex(d) +
             ") gave the chip a packet not of its own, or out of order",
         first);
  }
  const clock::time_point since = at - senderReassembly::kStaleAfter;
  for (size_t head = 1; head < first.size() && head <= d.size(); ++head) {
    const std::optional<bytes> tail = before.tail(first.size() - head, since);
    if (!tail) continue;
    bytes joined = *tail;
    joined.insert(joined.end(), d.begin(), d.begin() + static_cast<long>(head));
    if (!sameData(first, joined, samplesMayDiffer)) continue;
    ends.push_back(head);
  }
  if (ends.empty()) {
    fail("the chip got a packet that is neither of its datagram (" + hex(d) +
             ") nor its sender's own split packet, joined within the bound",
         first);
  }
  if (!std::any_of(ends.begin(), ends.end(), restFits)) {
    fail("the packets the chip got are not those of their datagram (" + hex(d) + "), in order",
         first);
  }
}

// When `d` is whole packets back to back, every data packet of it reached the chip, in order
// (`got`: the host packets among what the chip got).
void checkWholePackets(const std::vector<bytes>& got, const bytes& d, bool samplesMayDiffer) {
  std::vector<bytes> data;
  for (size_t at = 0; at < d.size();) {
    const std::span<const uint8_t> rest(d.data() + at, d.size() - at);
    if (!beginsWithWholePacket(rest)) return;
    const size_t total = (static_cast<size_t>(rest[1]) << 8 | rest[2]) + kHeaderSize;
    if (rest[3] != kTypeControl) data.emplace_back(rest.begin(), rest.begin() + static_cast<long>(total));
    at += total;
  }
  size_t next = 0;
  for (const bytes& p : got) {
    if (isData(p) && next < data.size() && sameData(data[next], p, samplesMayDiffer)) ++next;
  }
  if (next != data.size()) {
    fail("a data packet of a datagram of whole packets did not reach the chip (" +
             std::to_string(next) + " of " + std::to_string(data.size()) + ")",
         d);
  }
}

// The invariants that hold whatever the rules say in detail.
void checkShape(const std::vector<bytes>& got, uint8_t channel) {
  for (const bytes& p : got) {
    if (p[3] == 0x00 && reachesBeyond(p, channel)) {
      fail("a host made the daemon send the chip a reset, the packet-mode command or another "
           "channel's field",
           p);
    }
    if (p[3] == 0x00 && p.size() > 330) fail("a control packet over 330 bytes", p);
    if ((p[3] == 0x01 || p[3] == 0x02) && (p.size() < 5 || p[4] != channel)) {
      fail("a data packet without the server's channel at byte 4", p);
    }
    if (p[3] > 0x02) fail("a packet of an unknown type reached the chip", p);
  }
}

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale;
using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceConsole();
  writerLock lock(infoMu);
  info.myCOMPort = "in-memory";  // any name: the line is the harness's
  return 0;
}

namespace {

constexpr size_t kSenders = 6;

// Sender `n` of the harness's six.
udpAddress senderAddress(size_t n) {
  static constexpr const char* kAddresses[kSenders] = {
      "::ffff:127.0.0.1", "::ffff:127.0.0.1", "::ffff:127.0.0.2", "::1", "::1", "::ffff:10.0.0.9"};
  static constexpr uint16_t kPorts[kSenders] = {40001, 40002, 40001, 40001, 40002, 40001};
  udpAddress a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kPorts[n]);
  inet_pton(AF_INET6, kAddresses[n], &a.sin6_addr);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    writerLock lock(infoMu);
    for (uint8_t ch : kChannels) *rateSlotOf(info, ch) = kDefaultRate;
  }
  chipLine line;
  const std::unique_ptr<bridge> b = bridgeOn(line);
  clock::time_point now{};
  for (int n = 1; n <= 3; ++n) {
    udpServer::testHooks::useClock(b->hosts.server(n), [&now] { return now; });
  }
  packetSplitter splitter;
  reassemblies reference[kChannelCount][kSenders];
  history sentBefore[kChannelCount][kSenders];

  size_t at = 0;
  while (at + 3 <= size) {
    const size_t which = data[at] % kChannelCount;
    const size_t sender = data[at + 1] % kSenders;
    now += std::chrono::milliseconds(10 * (data[at + 1] / 8));
    const size_t len = std::min<size_t>(data[at + 2], size - at - 3);
    const bytes datagram(data + at + 3, data + at + 3 + len);
    at += 3 + len;

    udpServer& server = b->hosts.server(static_cast<int>(which) + 1);
    const uint8_t channel = kChannels[which];  // udpServer1 is channel 0x40, and so on
    reference[which][sender].take(datagram);
    // The input gain in force may change with a gain packet of this very datagram, or of the
    // packet it finishes.
    const bool gainBefore = server.gainIn() != 0;
    server.converterControl(datagram, senderAddress(sender));
    const bool samplesMayDiffer =
        gainBefore || server.gainIn() != 0 ||
        std::find(datagram.begin(), datagram.end(), kFieldGain) != datagram.end();
    const std::vector<bytes> got = splitter.push(line.written);
    if (!splitter.idle()) fail("a datagram left a packet unfinished on the port", line.written);
    line.written.clear();
    checkShape(got, channel);
    const std::vector<bytes> fromHost = hostPackets(got, channel);
    checkProvenance(fromHost, datagram, sentBefore[which][sender], now, samplesMayDiffer);
    checkWholePackets(fromHost, datagram, samplesMayDiffer);
    sentBefore[which][sender].add(now, datagram);
  }
  return 0;
}
