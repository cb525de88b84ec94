/*
 * Builds the bridge on a simulated serial line and simulated UDP, or on real ones if the options
 * ask for them, and steps it from the test. A datagram from a host is queued in the network and
 * then taken by one receive step of the server; chip bytes are queued as chunks and then taken by
 * reader steps until the queue is empty. What the bridge writes collects in the chip and in
 * per-port queues until the test fetches it. Ports and sockets refer back to the chip and network,
 * so those two must outlive the bridge.
 */
#include "tests/support/rig.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

#include "device/serial_engine_test_hooks.h"
#include "settings/info.h"

namespace duskvale::testing {

// --- The in-memory serial line --------------------------------------------------------------

class memoryPort final : public serialPort {
 public:
  explicit memoryPort(memoryChip& chip) : chip_(chip) {}
  portRead read(std::span<uint8_t> buf) override { return chip_.read(buf); }
  portWrite write(std::span<const uint8_t> packet, std::chrono::nanoseconds) override {
    // The deadline argument is not used: a write either completes at once or, on a wedged line,
    // reports ETIMEDOUT without waiting.
    return portWrite{chip_.written(packet)};
  }
  bool hungUp() override { return chip_.isHungUp(); }
  size_t queuedForWire() override { return chip_.queuedForWire(); }

 private:
  memoryChip& chip_;
};

// 921600 baud, 8N1: 10 bits a byte.
constexpr std::chrono::nanoseconds kByteTime{10'000'000'000LL / 921600};
constexpr size_t kAdapterBuffer = 256;  // the adapter's transmit buffer, bytes
constexpr size_t kUsbPacket = 62;       // bytes of the chip's in one USB packet

void memoryChip::send(bytes chunk) {
  mutexLock lock(mu_);
  input_.emplace_back(std::move(chunk));
}

void memoryChip::failRead(int osError) {
  mutexLock lock(mu_);
  // An int in the queue marks an error, so a failure keeps its place among the data chunks around
  // it.
  input_.emplace_back(osError);
}

void memoryChip::hangUp() {
  mutexLock lock(mu_);
  hungUp_ = true;
}

bool memoryChip::pending() const {
  mutexLock lock(mu_);
  return !input_.empty();
}

bytes memoryChip::received() {
  mutexLock lock(mu_);
  // The exchange hands over the collected bytes and leaves an empty buffer, so no byte is returned
  // twice.
  return std::exchange(written_, {});
}

portOpener memoryChip::opener() {
  return [this](const std::string&, int32_t, std::unique_ptr<serialPort>& out) -> failure {
    {
      mutexLock lock(mu_);
      wedged_ = false;  // a wedged adapter works again once it is opened afresh
      ++opens_;
    }
    out = std::make_unique<memoryPort>(*this);
    return std::nullopt;
  };
}

portRead memoryChip::read(std::span<uint8_t> buf) {
  mutexLock lock(mu_);
  // A hang-up is not looked at here, so chunks queued before it can still be read; the port
  // reports it separately through hungUp().
  if (input_.empty()) return portRead{};  // nothing there: an empty read
  if (const int* err = std::get_if<int>(&input_.front())) {
    portRead failed{0, *err};
    // The error is used up by one read, and the next read goes on with the entry behind it.
    input_.pop_front();
    return failed;
  }
  bytes& chunk = std::get<bytes>(input_.front());
  // A read takes bytes from one chunk alone and does not join two. A 1500-byte chunk read into a
  // 1024-byte buffer gives 1024 bytes, then the 476 left at the front of the queue.
  const size_t n = std::min(chunk.size(), buf.size());
  std::copy_n(chunk.begin(), n, buf.begin());
  chunk.erase(chunk.begin(), chunk.begin() + static_cast<long>(n));
  if (chunk.empty()) input_.pop_front();
  return portRead{n, 0};
}

int memoryChip::written(std::span<const uint8_t> packet) {
  {
    mutexLock lock(mu_);
    if (wedged_) return ETIMEDOUT;
  }
  // The callback runs with the lock released, because it may call send() to queue an answer, and
  // send() takes the same lock. A wedged write has already returned, so the callback does not see
  // it.
  if (onWrite) onWrite(packet);
  mutexLock lock(mu_);
  written_.insert(written_.end(), packet.begin(), packet.end());
  if (adapterClock_) {
    // Transmission starts when the line is free or now, whichever is later: back-to-back packets
    // add up, while idle time earns no credit. At 10850 ns a byte, 100 bytes occupy the line for
    // 1.085 ms.
    lineFreeAt_ = std::max(lineFreeAt_, adapterClock_()) +
                  static_cast<int64_t>(packet.size()) * kByteTime;
  }
  return 0;
}

void memoryChip::behindAdapter(std::function<std::chrono::steady_clock::time_point()> clock) {
  adapterClock_ = std::move(clock);
}

size_t memoryChip::queuedForWire() const {
  if (!adapterClock_) return 0;
  const auto now = adapterClock_();
  mutexLock lock(mu_);
  if (lineFreeAt_ <= now) return 0;
  // Rounds up, so a byte partly sent still counts as one. Right after 300 bytes go onto an idle
  // line, 300 are outstanding; the adapter hides 256 and the result is 44.
  const auto onLine = static_cast<size_t>((lineFreeAt_ - now + kByteTime - std::chrono::nanoseconds(1)) / kByteTime);
  return onLine > kAdapterBuffer ? onLine - kAdapterBuffer : 0;
}

int memoryChip::opens() const {
  mutexLock lock(mu_);
  return opens_;
}

void memoryChip::wedge() {
  mutexLock lock(mu_);
  wedged_ = true;
}

bool memoryChip::isHungUp() const {
  mutexLock lock(mu_);
  return hungUp_;
}

// --- In-memory UDP --------------------------------------------------------------------------

udpAddress peerAddress(const std::string& given) {
  udpAddress a{};
  a.sin6_family = AF_INET6;
  std::string text = given;
  // The flow label is cut off first, since the port is parsed from what follows the last colon.
  // "[::1]:40001#7" leaves "[::1]:40001" and a label of 7, stored in network byte order.
  if (const size_t flow = text.find('#'); flow != std::string::npos) {
    a.sin6_flowinfo = htonl(static_cast<uint32_t>(std::stoul(text.substr(flow + 1))));
    text.resize(flow);
  }
  // Searching from the end skips the colons inside an IPv6 address.
  const size_t colon = text.rfind(':');
  EXPECT_NE(colon, std::string::npos) << text;
  std::string host = text.substr(0, colon);
  a.sin6_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    EXPECT_EQ(inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a.sin6_addr), 1)
        << text;
  } else {
    const ipAddress mapped = addressOf(host);
    std::memcpy(&a.sin6_addr, mapped.data(), mapped.size());
  }
  return a;
}

std::string peerText(const udpAddress& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char buf[INET6_ADDRSTRLEN] = {};
  const std::string port = std::to_string(ntohs(a.sin6_port));
  // Ten zero bytes and two 0xFF bytes mark a v4-mapped address. It is printed in dotted form
  // without brackets, the same form peerAddress accepts.
  if (std::memcmp(a.sin6_addr.s6_addr, kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + port;
  }
  inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + port;
}

std::ostream& operator<<(std::ostream& os, const datagram& d) {
  return os << "to " << d.peer << ": " << ::testing::PrintToString(d.data);
}

class memorySocket final : public datagramSocket {
 public:
  memorySocket(memoryNet& net, uint16_t port) : net_(net), port_(port) {}
  ~memorySocket() override {
    mutexLock lock(net_.mu_);
    // Frees the port for another open. The queues stay, so a test can still fetch what the socket
    // sent until the port is opened again.
    net_.ports_[port_].open = false;
  }

  // Nothing waits here: with no datagram queued the receive comes back empty at once, as a
  // failed one would, so a test that drives a step too many sees it rather than hangs.
  std::optional<datagramIn> receive(std::span<uint8_t> buf) override {
    mutexLock lock(net_.mu_);
    memoryNet::endpoint& e = net_.ports_[port_];
    // Shutdown takes precedence over queued datagrams: they are no longer delivered.
    if (e.shut || e.in.empty()) return std::nullopt;
    datagram d = std::move(e.in.front());
    e.in.pop_front();
    datagramIn in;
    // A datagram longer than the buffer is cut, and its remainder is lost because the whole entry
    // has left the queue.
    in.size = std::min(d.data.size(), buf.size());
    std::copy_n(d.data.begin(), in.size, buf.begin());
    in.from = peerAddress(d.peer);
    return in;
  }

  // The in-memory network has one address: the source is the real socket's business
  // (udp_socket_test.cpp).
  void sendTo(std::span<const uint8_t> data, const udpAddress& to, const udpAddress&) override {
    datagram d{peerText(to), bytes(data.begin(), data.end())};
    mutexLock lock(net_.mu_);
    net_.ports_[port_].out.push_back(std::move(d));
  }

  void shutdown() override {
    mutexLock lock(net_.mu_);
    net_.ports_[port_].shut = true;
  }

  uint16_t localPort() const override { return port_; }

 private:
  memoryNet& net_;
  const uint16_t port_;
};

void memoryNet::deliver(uint16_t port, const std::string& peer, bytes data) {
  mutexLock lock(mu_);
  // Deliver after the socket is open: the entry is created for an unopened port too, but opening
  // replaces it.
  ports_[port].in.push_back(datagram{peer, std::move(data)});
}

std::optional<datagram> memoryNet::sent(uint16_t port) {
  mutexLock lock(mu_);
  std::deque<datagram>& out = ports_[port].out;
  if (out.empty()) return std::nullopt;
  datagram d = std::move(out.front());
  out.pop_front();
  return d;
}

socketOpener memoryNet::opener() {
  return [this](uint16_t port, std::unique_ptr<datagramSocket>& out) -> failure {
    {
      mutexLock lock(mu_);
      endpoint& e = ports_[port];
      if (e.open) return error{"address already in use"};
      // A reopened port starts afresh, without the old queues or the shut flag of the previous
      // socket.
      e = endpoint{};
      e.open = true;
    }
    out = std::make_unique<memorySocket>(*this, port);
    return std::nullopt;
  };
}

// --- The rig --------------------------------------------------------------------------------

rig::rig(rigOptions options) : options_(std::move(options)) {
  {
    writerLock lock(infoMu);
    info = infoState{};
    info.myCOMPort = options_.portPath.empty() ? "in-memory chip" : options_.portPath;
    // Port 0 lets the system choose free ports, so tests with real sockets do not collide.
    if (options_.udp) info.udpPort1 = info.udpPort2 = info.udpPort3 = 0;
  }
  bridgePlatform platform;
  if (options_.portPath.empty()) platform.openPort = chip_.opener();
  if (!options_.portPath.empty() && options_.openPort) platform.openPort = options_.openPort;
  if (!options_.udp) platform.openSocket = net_.opener();
  bridge_ = buildBridge(platform);
  // This must come before openCom, as the clock is set without the lock.
  if (options_.adapter && options_.pacedMemory) {
    chip_.behindAdapter([] { return std::chrono::steady_clock::now(); });
  }
  // The in-memory line is unpaced unless paced() was asked for; a real port is paced unless
  // unpacedLine() was.
  if ((options_.portPath.empty() && !options_.pacedMemory) || options_.unpaced) {
    serialEngine::testHooks::unpaced(serial());
  }
  if (options_.open) {
    failure f = serial().openCom();
    EXPECT_FALSE(f) << f->text;
  }
  for (int n = 1; n <= 3 && options_.listen; ++n) {
    failure f = server(n).listen();
    EXPECT_FALSE(f) << server(n).name << ": " << f->text;
  }
}

rig::~rig() {
  // The bridge goes while the chip, the network and its settings still exist, and before infoMu is
  // taken, so its teardown does not run under that lock.
  bridge_.reset();
  writerLock lock(infoMu);
  info = infoState{};
}

udpServer& rig::server(int n) {
  EXPECT_TRUE(n >= 1 && n <= 3) << "no udpServer" << n;
  // A reference must be returned even for a bad number, so after the recorded failure server 1
  // stands in.
  return bridge_->hosts.server(n >= 1 && n <= 3 ? n : 1);
}

void rig::fromHost(int n, const bytes& data, const std::string& peer) {
  if (options_.udp) {
    ADD_FAILURE() << "fromHost needs in-memory sockets; send with a udpPeer instead";
    return;
  }
  net_.deliver(portOf(n), peer, data);
  receiveOne(n);
}

void rig::receiveOne(int n) {
  // The buffer index falls back the same way as server(), pairing server 1 with the first buffer.
  server(n).receiveOne(receiveBufs_[static_cast<size_t>(n >= 1 && n <= 3 ? n - 1 : 0)]);
}

std::optional<bytes> rig::toHost(int n) {
  std::optional<datagram> d = sentBy(n);
  if (!d) return std::nullopt;
  return d->data;
}

std::optional<datagram> rig::sentBy(int n) {
  if (options_.udp) {
    ADD_FAILURE() << "sentBy needs in-memory sockets; receive with a udpPeer instead";
    return std::nullopt;
  }
  return net_.sent(portOf(n));
}

void rig::fromChip(const bytes& stream, size_t perRead) {
  if (!options_.portPath.empty()) {
    ADD_FAILURE() << "fromChip needs the in-memory chip; send on the pty instead";
    return;
  }
  // This also gives the loop below a non-zero stride; an empty stream leaves it at 0, but then the
  // loop does not run.
  if (perRead == 0) perRead = stream.size();
  // The adapter limit overrides a larger `perRead`: 150 bytes arrive as chunks of 62, 62 and 26.
  if (options_.adapter) perRead = std::min(perRead, kUsbPacket);
  for (size_t at = 0; at < stream.size(); at += perRead) {
    const size_t n = std::min(perRead, stream.size() - at);
    chip_.send(bytes(stream.begin() + static_cast<long>(at),
                     stream.begin() + static_cast<long>(at + n)));
  }
  while (chip_.pending()) readStep();
}

std::chrono::milliseconds rig::readStep() {
  // All reader steps share `readBuf_`, so two threads must not take them at once.
  return serialEngine::testHooks::readOnce(serial(), readBuf_);
}

}  // namespace duskvale::testing
