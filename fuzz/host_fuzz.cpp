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
//   - the stream splits exactly into packets of at most 331 bytes whose length fields match;
//   - no control packet carries the packet-mode field 0x34 where the chip, walking its fields,
//     would read it as one;
//   - data packets carry the receiving server's channel at byte 4;
//   - the packets are exactly those that the reassembly and control rules give for the
//     datagrams (a small model of the rules below).
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "device/serial_engine.h"
#include "fuzz/fuzz_support.h"
#include "host/udp_server.h"
#include "settings/info.h"
#include "voice/conversion.h"
#include "voice/gain.h"

namespace duskvale::fuzz {
namespace {

constexpr uint8_t kChannels[3] = {0x40, 0x41, 0x42};
constexpr size_t kMarkerSize = 331;

struct harness {
  pseudoTerminal pty;
  std::unique_ptr<serialEngine> serial;
  bytes marker;
  packetSplitter splitter{kMarkerSize};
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

// The host-side rules, written out plainly: reassembly, then what each packet becomes.
// Whether the chip, walking the fields of control packet `p` by the value lengths the daemon
// knows, would meet the packet-mode field before a code of unknown length.
bool walksIntoPacketMode(const bytes& p) {
  static const std::map<uint8_t, size_t> kLengths = {
      {0x05, 2}, {0x06, 2}, {0x0A, 12}, {0x0B, 1}, {0x16, 2}, {0x2F, 1}, {0x30, 0}, {0x31, 0},
      {0x32, 1}, {0x34, 6}, {0x3F, 1}, {0x40, 0}, {0x41, 0}, {0x42, 0}, {0x4B, 2}};
  for (size_t i = 4; i < p.size();) {
    if (p[i] == 0x34) return true;
    auto it = kLengths.find(p[i]);
    if (it == kLengths.end()) return false;
    i += 1 + it->second;
  }
  return false;
}

struct serverModel {
  uint8_t channel;
  std::array<uint8_t, 331> buf{};
  int ptr = 0;
  std::array<uint8_t, 12> rate = kDefaultRate;
  int8_t gainIn = 0;

  std::optional<bytes> feed(uint8_t b) {
    buf[static_cast<size_t>(ptr)] = b;
    if (++ptr > 330) ptr = 0;
    if (ptr >= 2 && (buf[0] != 0x61 || buf[1] >= 2)) {
      ptr = 0;
      return std::nullopt;
    }
    if (ptr < 3) return std::nullopt;
    size_t total = (static_cast<size_t>(buf[1]) << 8 | buf[2]) + 4;
    if (static_cast<size_t>(ptr) < total) return std::nullopt;
    ptr = 0;
    return bytes(buf.begin(), buf.begin() + static_cast<long>(total));
  }

  // Appends to `out` what the daemon writes to the chip for host packet `p`.
  void expect(const bytes& p, std::vector<bytes>& out) {
    if (p[3] == 0x00) {
      if (p.size() < 5) return;
      if (p[4] == 0x0A) {
        if (p.size() > 16) std::copy(p.begin() + 5, p.begin() + 17, rate.begin());
        out.push_back(initModePacket(channel, rate.data()));
      } else if (p[4] == 0x4B) {
        if (p.size() > 6) gainIn = static_cast<int8_t>(p[5]);
      } else if (!walksIntoPacketMode(p)) {
        for (const bytes& q : {setChannelPacket(channel), parityOffPacket(),
                               setChannelPacket(channel), p}) {
          out.push_back(q);
        }
      }
      return;
    }
    if (p[3] != 0x01 && p[3] != 0x02) return;
    packet host(std::span<const uint8_t>(p.data(), p.size()));
    if (p[3] == 0x02) sampler(host, gainIn);
    bytes q(host.begin(), host.end());
    q.insert(q.begin() + 4, channel);
    unsigned len = ((unsigned{p[1]} << 8 | p[2]) + 1) & 0xFFFF;
    q[1] = static_cast<uint8_t>(len >> 8);
    q[2] = static_cast<uint8_t>(len);
    out.push_back(std::move(q));
  }
};

// The invariants that hold whatever the rules say in detail.
void checkShape(const std::vector<bytes>& got, uint8_t channel) {
  for (const bytes& p : got) {
    if (p[3] == 0x00 && walksIntoPacketMode(p)) {
      fail("a host made the daemon send the packet-mode field to the chip", p);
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
  serverModel models[3];
  rateSlot* slots[3] = {&info.ratep1, &info.ratep2, &info.ratep3};
  for (int i = 0; i < 3; ++i) {
    servers[i] = newUDPServer("udpServer" + std::to_string(i + 1), kChannels[i], 0, *slots[i]);
    models[i].channel = kChannels[i];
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

    servers[which]->converterControl(datagram);
    std::vector<bytes> got = readUpToMarker(h);
    checkShape(got, kChannels[which]);

    std::vector<bytes> want;
    for (uint8_t b : datagram) {
      if (auto p = models[which].feed(b)) models[which].expect(*p, want);
    }
    if (got != want) {
      bytes all, expected;
      for (auto& p : got) all.insert(all.end(), p.begin(), p.end());
      for (auto& p : want) expected.insert(expected.end(), p.begin(), p.end());
      fail("the chip got other packets than the rules give; expected: " + hex(expected), all);
    }
  }
  return 0;
}
