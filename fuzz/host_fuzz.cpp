// Fuzzes what a host can send: datagrams through a channel server's reassembler, host control
// and frame conversion, down to the bytes that reach the chip's serial port. The daemon's parts
// are the real bridge (startup/bridge.h) on an in-memory serial line; the sockets are never
// opened, the harness hands each datagram to the server's converterControl itself.
//
// Input: chunks of [server byte][length byte][that many bytes]; each chunk is one datagram for
// server (server byte % 3). Every input gets a fresh bridge and fresh rate slots, so an input
// replays the same way on its own.
//
// After each datagram the harness takes what that datagram made the daemon write to the port.
// Checked:
//   - the host-side reassembler gives the same packets for each server's datagrams in bulk
//     (feedDatagram) as one byte at a time (startDatagram, then push), and every byte is in a
//     packet, held or discarded;
//   - the daemon writes the chip whole packets only: the chip's rules, with room for the
//     longest packet the daemon writes, split the stream without throwing a byte away, and
//     nothing is left unfinished after a datagram;
//   - no control packet carries a reset (0x33), the packet-mode field (0x34) or another
//     channel's field where the chip, walking its fields, would read one; data packets carry
//     the receiving server's channel at byte 4;
//   - round trip: the data packets the chip gets for a datagram, with their channel field taken
//     out, are exactly the data packets the one-byte reassembly gave for it, in order (speech
//     samples aside while an input gain may be in force); every other packet is one the daemon
//     builds itself (set channel, parity off, channel initialisation, as the harness spells
//     them) or a control packet of that datagram, in the order sent.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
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

// One server's datagrams, reassembled in bulk and one byte at a time.
struct reassemblies {
  hostReassembler bulk, oneByte;
  uint64_t given = 0;  // bytes given to each
  uint64_t inPackets = 0;

  // The packets that datagram `d` completes; fails unless both ways agree.
  std::vector<bytes> take(const bytes& d) {
    std::vector<bytes> fromBulk, fromOneByte;
    bulk.feedDatagram(
        d, [&](std::span<const uint8_t> p) { fromBulk.emplace_back(p.begin(), p.end()); });
    oneByte.startDatagram();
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
    return fromOneByte;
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

// Checks what the chip got for one datagram (`got`) against the packets that datagram completed.
void checkRoundTrip(const std::vector<bytes>& sent, const std::vector<bytes>& got, uint8_t channel,
                    bool samplesMayDiffer) {
  std::vector<bytes> dataSent;
  for (const bytes& p : sent) {
    if (isData(p)) dataSent.push_back(p);
  }
  size_t data = 0;
  auto nextControl = sent.begin();
  for (const bytes& p : got) {
    if (isData(p)) {
      const packet host = withoutChannel(packet(std::span<const uint8_t>(p)));
      if (data == dataSent.size() ||
          !sameData(dataSent[data], bytes(host.begin(), host.end()), samplesMayDiffer)) {
        fail("the chip got a data packet that is not the host's next one, channel taken out", p);
      }
      ++data;
      continue;
    }
    if (ownPacket(p, channel)) continue;
    nextControl = std::find(nextControl, sent.end(), p);
    if (nextControl == sent.end()) fail("the chip got a control packet the host did not send", p);
    ++nextControl;
  }
  if (data != dataSent.size()) {
    fail("a data packet of the host did not reach the chip (" + std::to_string(data) + " of " +
         std::to_string(dataSent.size()) + ")");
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    writerLock lock(infoMu);
    for (uint8_t ch : kChannels) *rateSlotOf(info, ch) = kDefaultRate;
  }
  chipLine line;
  const std::unique_ptr<bridge> b = bridgeOn(line);
  packetSplitter splitter;
  reassemblies reference[kChannelCount];

  size_t at = 0;
  while (at + 2 <= size) {
    const size_t which = data[at] % kChannelCount;
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const bytes datagram(data + at + 2, data + at + 2 + len);
    at += 2 + len;

    udpServer& server = b->hosts.server(static_cast<int>(which) + 1);
    const uint8_t channel = kChannels[which];  // udpServer1 is channel 0x40, and so on
    const std::vector<bytes> sent = reference[which].take(datagram);
    // The input gain in force may change with a gain packet of this very datagram.
    const bool samplesMayDiffer =
        server.gainIn.load() != 0 || std::any_of(sent.begin(), sent.end(), [](const bytes& p) {
          return p[3] == kTypeControl && p.size() > kHeaderSize && p[4] == kFieldGain;
        });
    server.converterControl(datagram);
    const std::vector<bytes> got = splitter.push(line.written);
    if (!splitter.idle()) fail("a datagram left a packet unfinished on the port", line.written);
    line.written.clear();
    checkShape(got, channel);
    checkRoundTrip(sent, got, channel, samplesMayDiffer);
  }
  return 0;
}
