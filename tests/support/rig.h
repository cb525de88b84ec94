// The daemon's bridge, built by the real buildBridge on an in-memory serial line and in-memory
// sockets, and driven from the test's own thread: a rule of device control, host control,
// frame conversion or reassembly is a short story of bytes in and bytes out.
//
//   rig r;
//   r.fromHost(1, {0x61, 0x00, 0x01, 0x00, 0x30});
//   EXPECT_EQ(r.toChip(), concat({preamble(0x40), {0x61, 0x00, 0x01, 0x00, 0x30}}));
//   r.fromChip({0x61, 0x00, 0x04, 0x01, 0x41, 0xAA, 0xBB, 0xCC});
//   EXPECT_EQ(r.toHost(2), bytes({0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}));
//
// No thread runs: `fromHost` is one receive step of the server, `fromChip` the reader steps
// that take the bytes in, and each hands its packets on to their end before it returns, as the
// daemon's threads do. What leaves the bridge waits in the rig until the test takes it. A test
// that wants threads runs the steps on them itself: the in-memory chip and sockets may be used
// from any thread, and a step is only ever taken by one thread at a time per server or reader.
//
// The rig resets the settings record `info` when it is built and again when it goes. Tests
// that need the real port or real sockets (opening a tty, binding a port) ask for them in
// rigOptions and get the same wiring.
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "device/serial_port.h"
#include "host/datagram_socket.h"
#include "settings/mutex.h"
#include "startup/bridge.h"
#include "tests/support/packets.h"

namespace duskvale::testing {

// The chip's end of an in-memory serial line. Reads take what the test queued, in order; writes
// collect until the test takes them. Any thread.
class memoryChip {
 public:
  // Queues `chunk` for the reader; one read takes it (as much as fits the read's buffer).
  void send(bytes chunk) EXCLUDES(mu_);
  // Queues a failed read: the read that comes to it fails with `osError`.
  void failRead(int osError) EXCLUDES(mu_);
  // The line hangs up: reads with nothing queued deliver 0 bytes and report the hang-up.
  void hangUp() EXCLUDES(mu_);
  // The line stops taking bytes, as a wedged adapter: every write runs into its deadline
  // (ETIMEDOUT) and reaches nothing, until the port is opened again.
  void wedge() EXCLUDES(mu_);
  // How many times a port onto this chip has been opened.
  int opens() const EXCLUDES(mu_);
  // Whether anything is queued for a read.
  bool pending() const EXCLUDES(mu_);
  // Every byte written to the chip since the last call.
  bytes received() EXCLUDES(mu_);

  // Called with each packet as it reaches the chip, before it is kept; set before traffic.
  std::function<void(std::span<const uint8_t>)> onWrite;

  // The chip sits behind a USB serial adapter (rigOptions::usbAdapter): the line carries the
  // written bytes at 921600 baud by `clock`, and the port's output queue (queuedForWire) shows
  // only what the adapter's 256-byte transmit buffer does not hide. Before the port is opened.
  void behindAdapter(std::function<std::chrono::steady_clock::time_point()> clock);

  // Opens a port onto this chip, whatever the path.
  portOpener opener();

 private:
  friend class memoryPort;
  portRead read(std::span<uint8_t> buf) EXCLUDES(mu_);
  // 0, or ETIMEDOUT while wedged.
  int written(std::span<const uint8_t> packet) EXCLUDES(mu_);
  bool isHungUp() const EXCLUDES(mu_);
  size_t queuedForWire() const EXCLUDES(mu_);

  std::function<std::chrono::steady_clock::time_point()> adapterClock_;  // none: no adapter
  mutable mutex mu_;
  std::chrono::steady_clock::time_point lineFreeAt_ GUARDED_BY(mu_);  // behind an adapter
  std::deque<std::variant<bytes, int>> input_ GUARDED_BY(mu_);  // chunks and read errors
  bool hungUp_ GUARDED_BY(mu_) = false;
  bool wedged_ GUARDED_BY(mu_) = false;
  int opens_ GUARDED_BY(mu_) = 0;
  bytes written_ GUARDED_BY(mu_);
};

// One datagram as the test sees it: the host's address ("127.0.0.1:40001", "[::1]:40001") and
// the bytes.
struct datagram {
  std::string peer;
  bytes data;
  friend bool operator==(const datagram&, const datagram&) = default;
};
std::ostream& operator<<(std::ostream& os, const datagram& d);

// The address of a host written as "127.0.0.1:40001" or "[::1]:40001", and back. IPv4
// addresses are held v4-mapped, as the real socket reports them. "[::1]:40001#7" gives the
// address an IPv6 flow label of 7, which peerText leaves out.
udpAddress peerAddress(const std::string& text);
std::string peerText(const udpAddress& a);

// In-memory UDP: one endpoint per port, with the datagrams waiting for its socket and those its
// socket sent. Any thread.
class memoryNet {
 public:
  // Queues a datagram from `peer` for the socket on `port`.
  void deliver(uint16_t port, const std::string& peer, bytes data) EXCLUDES(mu_);
  // The next datagram the socket on `port` sent, if any.
  std::optional<datagram> sent(uint16_t port) EXCLUDES(mu_);

  // Opens a socket on a port; a port that already has an open socket is "address already in
  // use".
  socketOpener opener();

 private:
  friend class memorySocket;
  struct endpoint {
    bool open = false;
    bool shut = false;
    std::deque<datagram> in;
    std::deque<datagram> out;
  };
  mutex mu_;
  std::map<uint16_t, endpoint> ports_ GUARDED_BY(mu_);
};

// What the rig is built on: rig(rigOptions().realPort(pty.slavePath()).unopened()).
struct rigOptions {
  // The real serial port on `path` (a pty's slave) instead of the in-memory chip.
  rigOptions& realPort(std::string path) {
    portPath = std::move(path);
    return *this;
  }
  // With realPort: opens it with `opener` rather than the daemon's own opener (a wrapper of
  // openTermiosPort that records, for example).
  rigOptions& portOpenedBy(portOpener opener) {
    openPort = std::move(opener);
    return *this;
  }
  // Real sockets on ports the system picks, instead of in-memory ones.
  rigOptions& realSockets() {
    udp = true;
    return *this;
  }
  // The serial port is not opened when the rig is built (openCom is the test's).
  rigOptions& unopened() {
    open = false;
    return *this;
  }
  // The in-memory line keeps the time of a 921600-baud line both ways (the line's turns, the
  // answers owed, the bound per channel) by the steady clock. Without, the in-memory line takes
  // no time and bounds nothing.
  rigOptions& paced() {
    pacedMemory = true;
    return *this;
  }
  // With `paced`: the in-memory chip sits behind a USB serial adapter of the common kind. Its
  // transmit buffer hides up to 256 bytes from the port's output queue, and the chip's bytes
  // reach the reader in the adapter's USB packets of at most 62 bytes.
  rigOptions& usbAdapter(bool on = true) {
    adapter = on;
    return *this;
  }
  // The real port keeps no line time either: for tests of threads and sockets whose chip at the
  // pty's far end answers nothing, which a paced line would hold to two packets a channel.
  rigOptions& unpacedLine() {
    unpaced = true;
    return *this;
  }
  // The servers do not listen when the rig is built (their `run` will).
  rigOptions& notListening() {
    listen = false;
    return *this;
  }

  std::string portPath;  // empty: the in-memory chip
  portOpener openPort;   // none: the daemon's own
  bool udp = false;
  bool open = true;
  bool listen = true;
  bool unpaced = false;
  bool pacedMemory = false;
  bool adapter = false;
};

class rig {
 public:
  explicit rig(rigOptions options = {});
  ~rig();
  rig(const rig&) = delete;
  rig& operator=(const rig&) = delete;

  // The address fromHost sends from unless told otherwise.
  static constexpr const char* kHost = "127.0.0.1:40001";

  // The bridge's objects; `server(1)` is udpServer1 (channel 0x40), up to `server(3)`.
  serialEngine& serial() { return bridge_->serial; }
  deviceControl& control() { return bridge_->control; }
  ambeConversion& conv() { return bridge_->conv; }
  channelServers& hosts() { return bridge_->hosts; }
  udpServer& server(int n);
  memoryChip& chip() { return chip_; }

  // A datagram from `peer` to server `n`, received and handled to its end.
  void fromHost(int n, const bytes& datagram, const std::string& peer = kHost);
  // One receive step of server `n`: with real sockets it waits for a datagram sent to it.
  void receiveOne(int n);
  // The next datagram server `n` sent, whoever to; nothing if it sent none.
  std::optional<bytes> toHost(int n);
  // The same with the address it went to.
  std::optional<datagram> sentBy(int n);

  // Bytes from the chip, queued as reads of at most `perRead` bytes (0: one read, as far as
  // the buffer goes), then reader steps until every one has been read and handed on.
  void fromChip(const bytes& stream, size_t perRead = kReadSize);
  // One reader step (serialEngine::testHooks::readOnce); the pause it asks for.
  std::chrono::milliseconds readStep();
  // Every byte written to the chip since the last call.
  bytes toChip() { return chip_.received(); }

  static constexpr size_t kReadSize = 1024;  // the reader's buffer, as in the daemon

 private:
  uint16_t portOf(int n) const { return static_cast<uint16_t>(kFirstMemoryPort + n - 1); }
  static constexpr uint16_t kFirstMemoryPort = 2460;

  rigOptions options_;
  memoryChip chip_;
  memoryNet net_;
  std::unique_ptr<bridge> bridge_;  // after chip_ and net_: its port and sockets point there
  std::array<uint8_t, kReadSize> readBuf_{};
  // One receive buffer per server, so that servers stepped from threads of their own never
  // share one.
  std::array<std::array<uint8_t, 4096>, 3> receiveBufs_{};
};

}  // namespace duskvale::testing
