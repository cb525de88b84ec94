// Fuzzes what a host can send: datagrams through a channel server's reassembler, host control
// and frame conversion, down to the bytes that reach the chip's serial port (a real
// pseudo-terminal opened with openCom, read back on its master side).
//
// Input: chunks of [server byte][length byte][that many bytes]; each chunk is one datagram for
// server (server byte % 3). Every input gets fresh channel servers, gains and rate slots, so an
// input replays the same way on its own.
//
// After each datagram the harness writes a marker to the port (a 331-byte control packet, which
// no host can cause: the reassembler never completes more than 330 bytes and control packets
// are not lengthened) and reads the master up to it. What came before the marker is what that
// datagram made the daemon write. Checked:
//   - the host-side reassembler gives the same packets for each server's datagrams in bulk
//     (feedDatagram) as one byte at a time (startDatagram, then push), and every byte is in a
//     packet, held or discarded;
//   - the daemon writes the chip whole packets only: the chip's rules, with room for the
//     longest packet the daemon writes, split the stream without throwing a byte away;
//   - no control packet carries a reset (0x33), the packet-mode field (0x34) or another
//     channel's field where the chip, walking its fields, would read one; data packets carry
//     the receiving server's channel at byte 4;
//   - round trip: the data packets the chip gets for a datagram, with their channel field taken
//     out, are exactly the data packets the one-byte reassembly gave for it, in order (speech
//     samples aside while an input gain may be in force); every other packet is one the daemon
//     builds itself (set channel, parity off, channel initialisation) or a control packet of
//     that datagram, in the order sent.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "device/serial_engine.h"
#include "fuzz/fuzz_support.h"
#include "host/udp_server.h"
#include "packet/reassembler.h"
#include "settings/info.h"
#include "voice/conversion.h"

namespace duskvale::fuzz {
namespace {

constexpr uint8_t kChannels[3] = {0x40, 0x41, 0x42};
constexpr size_t kMarkerSize = 331;

struct harness {
  pseudoTerminal pty;
  std::unique_ptr<serialEngine> serial;
  bytes marker;
  packetSplitter splitter;
};

harness& rig() {
  static harness* h = [] {
    auto* r = new harness;
    silenceConsole();
    r->pty = openPseudoTerminal();
    {
      std::unique_lock lock(infoMu);
      info.myCOMPort = r->pty.slavePath;
    }
    r->serial = newSerialEngine();
    r->serial->unpaced();
    if (failure err = r->serial->openCom()) fail("openCom: " + err->text);
    r->marker.assign(kMarkerSize, 0xA5);
    r->marker[0] = 0x61, r->marker[1] = 0x01, r->marker[2] = 0x47, r->marker[3] = 0x00;
    return r;
  }();
  return *h;
}

// Everything written to the port up to the marker, as packets.
std::vector<bytes> readUpToMarker(harness& h) {
  h.serial->write(h.marker);
  std::vector<bytes> got;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{h.pty.master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) fail("the port went quiet before the marker: a packet was cut");
    ssize_t n = ::read(h.pty.master, buf, sizeof buf);
    if (n <= 0) fail("reading the pty master failed");
    for (bytes& pkt : h.splitter.push(buf, static_cast<size_t>(n))) {
      if (pkt == h.marker) {
        if (!h.splitter.idle()) fail("bytes after the marker", {});
        return got;
      }
      got.push_back(std::move(pkt));
    }
  }
}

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
  if (p == setChannelPacket(ch) || p == parityOffPacket()) return true;
  constexpr size_t kInitSize = 37, kRateAt = 14;
  return p.size() == kInitSize && p == initModePacket(ch, p.data() + kRateAt);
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness& h = rig();
  {
    std::unique_lock lock(infoMu);
    info.ratep1 = info.ratep2 = info.ratep3 = kDefaultRate;
  }
  std::unique_ptr<udpServer> servers[3];
  reassemblies reference[3];
  rateSlot* slots[3] = {&info.ratep1, &info.ratep2, &info.ratep3};
  for (int i = 0; i < 3; ++i) {
    servers[i] = newUDPServer("udpServer" + std::to_string(i + 1), kChannels[i], 0, *slots[i]);
  }
  ambeConversion conv;
  conv.link(*servers[0], *servers[1], *servers[2], *h.serial);
  h.serial->link(*servers[0], *servers[1], *servers[2], conv);
  for (auto& s : servers) s->link(*h.serial, conv);

  size_t at = 0;
  while (at + 2 <= size) {
    const int which = data[at] % 3;
    const size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    const bytes datagram(data + at + 2, data + at + 2 + len);
    at += 2 + len;

    const std::vector<bytes> sent = reference[which].take(datagram);
    // The input gain in force may change with a gain packet of this very datagram.
    const bool samplesMayDiffer =
        servers[which]->gainIn.load() != 0 ||
        std::any_of(sent.begin(), sent.end(), [](const bytes& p) {
          return p[3] == kTypeControl && p.size() > kHeaderSize && p[4] == kFieldGain;
        });
    servers[which]->converterControl(datagram);
    std::vector<bytes> got = readUpToMarker(h);
    checkShape(got, kChannels[which]);
    checkRoundTrip(sent, got, kChannels[which], samplesMayDiffer);
  }
  return 0;
}
