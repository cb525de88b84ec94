// Fuzzes what the chip can send: bytes through the serial reader's step (readStep: the
// device-side reassembler), device control and frame conversion, out to real hosts. The daemon's
// parts are the real bridge (startup/bridge.h): its serial port is an in-memory line, its three
// channel servers listen on loopback ports chosen by the system, and each has a real client
// socket that made itself the client with an empty datagram. What device control writes back to
// the chip is read from the line.
//
// Every input gets a fresh bridge (fresh reassembler, fresh device control) and a fresh chip
// state (no chip found yet, current channel 0x40). The input is cut into runs of 1 to 32 bytes,
// each as long as its first byte says; each run is what one read of the port delivers, and after
// each the harness takes a step of the chip's watch, as the reader does. The watch's clock
// stands still, so no deadline passes and an input replays the same way on its own.
// After the input the harness sends each client a marker through SendTo (400 bytes, which
// nothing from the chip can become: the reassembler completes at most 330 bytes) and reads each
// client socket up to it. Checked:
//   - the chip-side reassembler gives the same packets, fed those runs in bulk as one byte at a
//     time, and every byte is in a packet, held or discarded;
//   - every datagram a host gets is one whole host-framing packet: the host-side reassembler
//     takes it as exactly one packet and throws nothing away;
//   - round trip: the data packets host i gets, with channel field 0x40 + i put back, are
//     exactly the data packets for that channel that the one-byte reassembly gave, in order;
//     its control packets are control packets the chip sent, in the order sent (a product-ID
//     reply may come with byte 12 set to 0x30);
//   - the daemon writes the chip whole packets only, and only its own commands (discovery,
//     packet mode, parity off, each channel's initialisation, as the harness spells them), only
//     when the chip sent a product-ID reply or a ready packet, and the packet-mode command no
//     more often than the chip sent product IDs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>

#include "device/serial_engine_test_hooks.h"
#include "fuzz/fuzz_support.h"
#include "packet/packet.h"
#include "packet/reassembler.h"
#include "settings/info.h"
#include "startup/bridge.h"
#include "voice/conversion.h"

namespace duskvale::fuzz {
namespace {

constexpr size_t kMarkerSize = 400;
constexpr size_t kReadSize = 1024;  // the size of the serial reader's own buffer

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

// A real loopback client on each of the bridge's channel servers, made its client.
struct hostClients {
  explicit hostClients(bridge& b) {
    std::array<uint8_t, 4096> buf;
    for (size_t i = 0; i < kChannelCount; ++i) {
      udpServer& s = b.hosts.server(static_cast<int>(i) + 1);
      if (failure err = s.listen()) fail("listen: " + err->text);
      fd[i] = loopbackClient(s.localPort());
      s.receiveOne(buf);  // the empty datagram: the socket becomes the client
    }
  }
  ~hostClients() {
    for (int f : fd) ::close(f);
  }
  hostClients(const hostClients&) = delete;
  hostClients& operator=(const hostClients&) = delete;

  int fd[kChannelCount] = {-1, -1, -1};
};

// The datagrams the client of `server` got, up to the marker.
std::vector<bytes> receivedUpToMarker(udpServer& server, int client) {
  const bytes marker(kMarkerSize, 0xEE);
  server.SendTo(marker);
  std::vector<bytes> got;
  std::array<uint8_t, 65536> buf;
  for (;;) {
    pollfd p{client, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) fail("a client never got its marker");
    ssize_t n = recv(client, buf.data(), buf.size(), 0);
    if (n < 0) fail("client receive failed");
    bytes d(buf.begin(), buf.begin() + n);
    if (d == marker) return got;
    got.push_back(std::move(d));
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
  const uint8_t channel = kChannels[static_cast<size_t>(i)];  // udpServer1 is 0x40, and so on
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceConsole();
  writerLock lock(infoMu);
  info.myCOMPort = "in-memory";  // any name: the line is the harness's
  info.udpPort1 = info.udpPort2 = info.udpPort3 = 0;  // the system chooses
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    writerLock lock(infoMu);
    info.ambeFound = false;
    info.currentChannel = kChannel0;
  }
  chipLine line;
  const std::unique_ptr<bridge> b = bridgeOn(line);
  const auto start = chipWatch::clock::now();
  b->control.setClock([start] { return start; });
  const hostClients clients(*b);

  // The reader hands the reassembler whatever one read delivered, in one go; here the runs are
  // 1 to 32 bytes long, each as long as its first byte says.
  chipReassembler oneByte, bulk;
  std::vector<bytes> oneBytePackets, bulkPackets;
  std::array<uint8_t, kReadSize> readBuf;
  for (size_t i = 0; i < size;) {
    const size_t n = std::min(size - i, static_cast<size_t>(data[i] & 0x1F) + 1);
    const std::span<const uint8_t> run(data + i, n);
    line.reads.emplace_back(run.begin(), run.end());
    serialEngine::testHooks::readOnce(b->serial, readBuf);
    if (!line.reads.empty()) fail("the reader left bytes of a read unread");
    b->control.watchStep();
    bulk.feed(run,
              [&](std::span<const uint8_t> p) { bulkPackets.emplace_back(p.begin(), p.end()); });
    for (uint8_t x : run) {
      const std::span<const uint8_t> p = oneByte.push(x);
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

  for (size_t i = 0; i < kChannelCount; ++i) {
    const int n = static_cast<int>(i) + 1;
    checkHost(n - 1, receivedUpToMarker(b->hosts.server(n), clients.fd[i]), chip);
  }

  // What the chip can make the daemon write: its own commands only, and only in answer to a
  // product-ID reply (the mode commands, or the chip's state restored) or a ready packet (the
  // chip restarted: discovery); the packet-mode command no more often than product IDs came.
  packetSplitter splitter;
  const std::vector<bytes> toChip = splitter.push(line.written);
  if (!splitter.idle()) fail("the daemon left a packet unfinished on the port", line.written);
  auto count = [&](uint8_t code) {
    return std::count_if(chip.packets.begin(), chip.packets.end(), [code](const bytes& p) {
      return p[3] == kTypeControl && p.size() > kHeaderSize && p[4] == code;
    });
  };
  const auto productIds = count(kFieldProductId), readies = count(kFieldReady);
  if (productIds + readies == 0 && !toChip.empty()) {
    fail("the daemon wrote the chip something it was not asked for", line.written);
  }
  if (std::count(toChip.begin(), toChip.end(), oracle::packetMode()) > productIds) {
    fail("the daemon sent the packet-mode command more often than the chip sent product IDs",
         line.written);
  }
  for (const bytes& p : toChip) {
    const bool own = p == oracle::parityOff() || p == oracle::packetMode() ||
                     p == oracle::productIdRequest() || p == oracle::versionRequest() ||
                     std::any_of(kChannels.begin(), kChannels.end(), [&](uint8_t ch) {
                       return p == oracle::setChannel(ch) ||
                              p == oracle::initMode(ch, kDefaultRate.data());
                     });
    if (!own) fail("the chip made the daemon write it something of its own making", p);
  }
  return 0;
}
