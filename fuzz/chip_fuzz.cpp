// Fuzzes what the chip can send: bytes through the device-side reassembler (decodeBytes, as the
// reader feeds it), device control and frame conversion, out to real hosts. The three channel
// servers listen on loopback ports chosen by the system, and each has a real client socket that
// made itself the client with an empty datagram; the serial engine has a real pseudo-terminal as
// its port, so what device control writes back to the chip is read too.
//
// Every input gets a fresh serial engine (fresh reassembler) and a fresh chip state (no chip
// found yet, current channel 0x40). The input is cut into runs of 1 to 32 bytes, each as long as
// its first byte says, as reads would deliver them. After the input the harness sends each
// client a marker through SendTo (400 bytes, which nothing from the chip can become: the
// reassembler completes at most 330 bytes) and reads each client socket up to it. Checked:
//   - the chip-side reassembler gives the same packets, fed those runs in bulk as one byte at a
//     time, and every byte is in a packet, held or discarded;
//   - every datagram a host gets is one whole host-framing packet: the host-side reassembler
//     takes it as exactly one packet and throws nothing away;
//   - round trip: the data packets host i gets, with channel field 0x40 + i put back, are
//     exactly the data packets for that channel that the one-byte reassembly gave, in order;
//     its control packets are control packets the chip sent, in the order sent (a product-ID
//     reply may come with byte 12 set to 0x30);
//   - the daemon writes the chip whole packets only, and only its own commands (discovery,
//     packet mode, parity off, each channel's initialisation), only when the chip sent a
//     product-ID reply or a ready packet, and the packet-mode command no more often than the
//     chip sent product IDs.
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
#include "packet/reassembler.h"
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
  packetSplitter portSplitter;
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

// The chip's stream, reassembled one byte at a time.
struct reference {
  std::vector<bytes> packets;
  uint64_t discarded = 0;
  size_t held = 0;
};

// The reassembler `r` after a whole input, with the packets it gave.
reference after(const chipReassembler& r, std::vector<bytes> packets) {
  return {std::move(packets), r.discarded(), r.held()};
}

bool sameReassembly(const reference& a, const reference& b) {
  return a.packets == b.packets && a.discarded == b.discarded && a.held == b.held;
}

// Whether datagram `d` is one whole host-framing packet, by the host side's own rules.
bool onePacket(const bytes& d) {
  hostReassembler r;
  size_t packets = 0;
  bool whole = false;
  r.feedDatagram(d, [&](std::span<const uint8_t> p) {
    ++packets;
    whole = p.size() == d.size();
  });
  return packets == 1 && whole && r.discarded() == 0 && r.held() == 0;
}

bool isData(const bytes& p) {
  return p[3] == kTypeChannel || p[3] == kTypeSpeech;
}

// Whether `got` is control packet `sent` as it reaches a host: as it was, or, for a product-ID
// reply of more than 12 bytes, with byte 12 set to 0x30.
bool controlArrivedAs(const bytes& sent, const bytes& got) {
  if (got == sent) return true;
  if (sent.size() <= 12 || sent.size() != got.size() || sent[4] != kFieldProductId) return false;
  bytes changed = sent;
  changed[12] = kFieldProductId;
  return got == changed;
}

// Checks what host `i` (channel 0x40 + i) got against the chip's packets.
void checkHost(int i, const std::vector<bytes>& got, const reference& chip) {
  const auto channel = static_cast<uint8_t>(kChannels[i]);
  std::vector<bytes> dataWanted, dataGot;
  for (const bytes& p : chip.packets) {
    // A data packet with nothing after its channel field is not passed on.
    if (isData(p) && p.size() > kHeaderSize + 1 && p[4] == channel) dataWanted.push_back(p);
  }
  auto nextControl = chip.packets.begin();
  for (const bytes& d : got) {
    if (!onePacket(d)) fail("host " + std::to_string(i + 1) + " got no whole packet", d);
    if (isData(d)) {
      const packet back = withChannel(packet(std::span<const uint8_t>(d)), channel);
      dataGot.emplace_back(back.begin(), back.end());
      continue;
    }
    nextControl = std::find_if(nextControl, chip.packets.end(), [&](const bytes& p) {
      return p[3] == kTypeControl && controlArrivedAs(p, d);
    });
    if (nextControl == chip.packets.end()) {
      fail("host " + std::to_string(i + 1) + " got a control packet the chip did not send then", d);
    }
    ++nextControl;
  }
  if (dataGot != dataWanted) {
    bytes all;
    for (auto& d : dataGot) all.insert(all.end(), d.begin(), d.end());
    fail("host " + std::to_string(i + 1) + " got other data packets than the chip sent for it (" +
             std::to_string(dataGot.size()) + " against " + std::to_string(dataWanted.size()) +
             "), channel put back",
         all);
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
    info.ambeFound = false;
    info.currentChannel = 0x40;
  }
  auto serial = newSerialEngine();
  serial->unpaced();
  if (failure err = serial->openCom()) fail("openCom: " + err->text);
  ambeConversion conv;
  conv.link(*h.servers[0], *h.servers[1], *h.servers[2], *serial);
  serial->link(*h.servers[0], *h.servers[1], *h.servers[2], conv);

  // The reader hands the reassembler whatever one read delivered, in one go; here the runs are
  // 1 to 32 bytes long, each as long as its first byte says.
  chipReassembler oneByte, bulk;
  std::vector<bytes> oneBytePackets, bulkPackets;
  for (size_t i = 0; i < size;) {
    const size_t n = std::min(size - i, static_cast<size_t>(data[i] & 0x1F) + 1);
    const std::span<const uint8_t> run(data + i, n);
    serial->decodeBytes(run);
    bulk.feed(run,
              [&](std::span<const uint8_t> p) { bulkPackets.emplace_back(p.begin(), p.end()); });
    for (uint8_t b : run) {
      const std::span<const uint8_t> p = oneByte.push(b);
      if (!p.empty()) oneBytePackets.emplace_back(p.begin(), p.end());
    }
    i += n;
  }
  const reference chip = after(oneByte, std::move(oneBytePackets));
  if (!sameReassembly(after(bulk, std::move(bulkPackets)), chip)) {
    fail("fed in runs, the chip-side reassembler gave other packets than one byte at a time");
  }
  size_t inPackets = 0;
  for (const bytes& p : chip.packets) inPackets += p.size();
  if (inPackets + chip.discarded + chip.held != size) {
    fail("the chip-side reassembler lost count of the bytes it was given");
  }

  for (int i = 0; i < 3; ++i) checkHost(i, receivedUpToMarker(h, i), chip);

  // What the chip can make the daemon write: its own commands only, and only in answer to a
  // product-ID reply (the mode commands, or the chip's state restored) or a ready packet (the
  // chip restarted: discovery); the packet-mode command no more often than product IDs came.
  const std::vector<bytes> toChip = writtenToChip(h, *serial);
  auto count = [&](uint8_t code) {
    return std::count_if(chip.packets.begin(), chip.packets.end(), [code](const bytes& p) {
      return p[3] == kTypeControl && p.size() > kHeaderSize && p[4] == code;
    });
  };
  const auto productIds = count(kFieldProductId), readies = count(kFieldReady);
  bytes all;
  for (auto& p : toChip) all.insert(all.end(), p.begin(), p.end());
  if (productIds + readies == 0 && !toChip.empty()) {
    fail("the daemon wrote the chip something it was not asked for", all);
  }
  if (std::count(toChip.begin(), toChip.end(), packetModePacket()) > productIds) {
    fail("the daemon sent the packet-mode command more often than the chip sent product IDs",
         all);
  }
  for (const bytes& p : toChip) {
    const bool own = p == parityOffPacket() || p == packetModePacket() ||
                     p == bytes{0x61, 0x00, 0x01, 0x00, kFieldProductId} ||
                     p == bytes{0x61, 0x00, 0x01, 0x00, kFieldVersion} ||
                     std::any_of(std::begin(kChannels), std::end(kChannels), [&](uint8_t ch) {
                       return p == setChannelPacket(ch) ||
                              p == initModePacket(ch, kDefaultRate.data());
                     });
    if (!own) fail("the chip made the daemon write it something of its own making", p);
  }
  return 0;
}
