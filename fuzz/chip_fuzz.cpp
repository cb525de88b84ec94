// Fuzzes what the chip can send: bytes through the device-side reassembler (decodeBytes, as the reader feeds it), device
// control and frame conversion, out to real hosts. The three channel servers listen on
// loopback ports chosen by the system, and each has a real client socket that made itself the
// client with an empty datagram; the serial engine has a real pseudo-terminal as its port, so
// what device control writes back to the chip is read too.
//
// Every input gets a fresh serial engine (fresh reassembler) and a fresh chip state (no chip
// found yet, current channel 0x40). After the input the harness sends each client a marker
// through SendTo (400 bytes, which nothing from the chip can become: the reassembler completes
// at most 330 bytes) and reads each client socket up to it. Checked:
//   - every datagram a host gets is one whole host-framing packet whose length field matches
//     its size;
//   - the datagrams are exactly those that the reassembly, reply-routing and conversion rules
//     give for the input (a small model of the rules below);
//   - the only packets written back to the chip are the packet-mode and parity-off commands,
//     once, on the first product-ID reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "device/serial_engine.h"
#include "fuzz/fuzz_support.h"
#include "host/udp_server.h"
#include "settings/info.h"
#include "voice/conversion.h"

namespace duskvale::fuzz {
namespace {

constexpr uint8_t kChannels[3] = {0x40, 0x41, 0x42};
constexpr size_t kMarkerSize = 400;
constexpr size_t kPortMarkerSize = 331;

struct harness {
  pseudoTerminal pty;
  std::unique_ptr<udpServer> servers[3];
  int clients[3] = {-1, -1, -1};
  bytes marker = bytes(kMarkerSize, 0xEE);
  bytes portMarker;
  packetSplitter portSplitter{kPortMarkerSize};
};

int loopbackClient(uint16_t serverPort) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("client socket");
  // One input can become hundreds of datagrams before the harness reads any: make room for
  // all of them, so the kernel never drops one and makes a false alarm.
  int room = 16 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  a.sin_port = htons(serverPort);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("client connect");
  if (send(fd, nullptr, 0, 0) != 0) fail("client send");
  return fd;
}

harness& rig() {
  static harness* h = [] {
    auto* r = new harness;
    silenceConsole();
    r->pty = openPseudoTerminal();
    {
      std::unique_lock lock(infoMu);
      info.myCOMPort = r->pty.slavePath;
    }
    rateSlot* slots[3] = {&info.ratep1, &info.ratep2, &info.ratep3};
    std::array<uint8_t, 4096> buf;
    for (int i = 0; i < 3; ++i) {
      auto& s = r->servers[i];
      s = newUDPServer("udpServer" + std::to_string(i + 1), kChannels[i], 0, *slots[i]);
      if (failure err = s->listen()) fail("listen: " + err->text);
      r->clients[i] = loopbackClient(s->localPort());
      s->receiveOne(buf);  // the empty datagram: the socket becomes the client
    }
    r->portMarker.assign(kPortMarkerSize, 0xA5);
    r->portMarker[0] = 0x61, r->portMarker[1] = 0x01, r->portMarker[2] = 0x47;
    r->portMarker[3] = 0x00;
    return r;
  }();
  return *h;
}

// The datagrams client `i` got, up to the marker.
std::vector<bytes> receivedUpToMarker(harness& h, int i) {
  h.servers[i]->SendTo(h.marker);
  std::vector<bytes> got;
  std::array<uint8_t, 65536> buf;
  for (;;) {
    pollfd p{h.clients[i], POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) fail("a client never got its marker");
    ssize_t n = recv(h.clients[i], buf.data(), buf.size(), 0);
    if (n < 0) fail("client receive failed");
    bytes d(buf.begin(), buf.begin() + n);
    if (d == h.marker) return got;
    got.push_back(std::move(d));
  }
}

// What the engine wrote to the chip, up to a marker written after the input.
std::vector<bytes> writtenToChip(harness& h, serialEngine& serial) {
  serial.write(h.portMarker);
  std::vector<bytes> got;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{h.pty.master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) fail("the port went quiet before the marker");
    ssize_t n = ::read(h.pty.master, buf, sizeof buf);
    if (n <= 0) fail("reading the pty master failed");
    for (bytes& pkt : h.portSplitter.push(buf, static_cast<size_t>(n))) {
      if (pkt == h.portMarker) return got;
      got.push_back(std::move(pkt));
    }
  }
}

// The chip-side rules, written out plainly.
struct chipModel {
  std::array<uint8_t, 331> buf{};
  int ptr = 0;
  bool found = false;
  uint8_t current = 0x40;
  std::vector<bytes> toHost[3];
  std::vector<bytes> toChip;

  void feed(uint8_t b) {
    buf[static_cast<size_t>(ptr)] = b;
    if (++ptr == 331) ptr = 0;
    if (buf[0] != 0x61) {
      ptr = 0;
      return;
    }
    if (buf[1] > 1) {
      if (ptr >= 2) ptr = 0;
      return;
    }
    if (ptr < 4) return;
    size_t total = (static_cast<size_t>(buf[1]) << 8 | buf[2]) + 4;
    if (static_cast<size_t>(ptr) < total) return;
    ptr = 0;
    handle(bytes(buf.begin(), buf.begin() + static_cast<long>(total)));
  }

  void handle(bytes p) {
    if (p[3] == 0x01 || p[3] == 0x02) {
      if (p.size() < 6 || p[4] < 0x40 || p[4] > 0x42) return;
      const int to = p[4] - 0x40;
      unsigned len = ((unsigned{p[1]} << 8 | p[2]) + 0xFFFF) & 0xFFFF;
      p.erase(p.begin() + 4);
      p[1] = static_cast<uint8_t>(len >> 8);
      p[2] = static_cast<uint8_t>(len);
      toHost[to].push_back(std::move(p));  // output gains are 0: samples pass unchanged
      return;
    }
    if (p[3] != 0x00 || p.size() < 5) return;
    switch (p[4]) {
      case 0x30:
        if (!found) toChip.push_back(packetModePacket()), toChip.push_back(parityOffPacket());
        found = true;
        if (p.size() > 12) p[12] = 0x30;
        break;
      case 0x3F:
      case 0x4B:
        return;
      case 0x40:
      case 0x41:
      case 0x42:
        current = p[4];
        return;
      default:
        break;
    }
    toHost[current - 0x40].push_back(std::move(p));
  }
};

void checkHostPacket(const bytes& d) {
  if (d.size() < 4 || d[0] != 0x61 || (static_cast<size_t>(d[1]) << 8 | d[2]) + 4 != d.size()) {
    fail("a host got a datagram that is not one whole packet", d);
  }
  if (d.size() > 330) fail("a host got a packet over 330 bytes", d);
}

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale;
using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  harness& h = rig();
  {
    std::unique_lock lock(infoMu);
    info.ambeFound = false;
    info.currentChannel = 0x40;
  }
  auto serial = newSerialEngine();
  if (failure err = serial->openCom()) fail("openCom: " + err->text);
  ambeConversion conv;
  conv.link(*h.servers[0], *h.servers[1], *h.servers[2], *serial);
  serial->link(*h.servers[0], *h.servers[1], *h.servers[2], conv);

  chipModel model;
  // The reader hands the reassembler whatever one read delivered, in one go; here the runs are
  // 1 to 32 bytes long, each as long as its first byte says.
  for (size_t i = 0; i < size;) {
    size_t n = std::min(size - i, static_cast<size_t>(data[i] & 0x1F) + 1);
    serial->decodeBytes(std::span<const uint8_t>(data + i, n));
    for (size_t k = i; k < i + n; ++k) model.feed(data[k]);
    i += n;
  }

  for (int i = 0; i < 3; ++i) {
    std::vector<bytes> got = receivedUpToMarker(h, i);
    for (const bytes& d : got) checkHostPacket(d);
    if (got != model.toHost[i]) {
      bytes all;
      for (auto& d : got) all.insert(all.end(), d.begin(), d.end());
      fail("host " + std::to_string(i + 1) + " got other datagrams than the rules give (" +
               std::to_string(got.size()) + " against " +
               std::to_string(model.toHost[i].size()) + ")",
           all);
    }
  }
  if (writtenToChip(h, *serial) != model.toChip) {
    fail("the chip's bytes made the daemon write other packets than the mode commands");
  }
  return 0;
}
