#include "tests/support/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/udp_bound.h"

namespace duskvale::testing {

namespace {

// Whether `port` can be bound right now on the IPv6 wildcard with IPv4 mapped in, as the daemon
// binds it.
bool bindable(uint16_t port) {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Claims `port` for this process until it ends, among every test process on the machine: a lock
// on the port's byte of one shared file. Two processes that drew the same port could otherwise
// both find it free before either daemon binds it, and one daemon would go without it. Where
// the file cannot be had, the draw alone decides, as before.
bool claimed(uint16_t port) {
  static const int fd = open("/tmp/duskvale-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = port;
  l.l_len = 1;
  // An open file description's lock: held while the descriptor lives, which is the process's
  // life, and not let go when some other descriptor of the file is closed.
  return fcntl(fd, F_OFD_SETLK, &l) == 0 || (errno != EAGAIN && errno != EACCES);
}

}  // namespace

// The ports come from below the kernel's ephemeral range (32768 and up by default), so a socket
// that another test binds to port 0 meanwhile can never take one of them before the daemon
// does. Tests that run at the same time draw at random, from a generator seeded by the
// system's entropy: seeds derived from process ids make neighbouring processes draw
// neighbouring ports.
std::vector<uint16_t> freePorts(int n) {
  static std::mt19937 draw{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 31999);
  std::vector<uint16_t> ports;
  while (static_cast<int>(ports.size()) < n) {
    auto port = static_cast<uint16_t>(range(draw));
    bool fresh = std::find(ports.begin(), ports.end(), port) == ports.end();
    // Claimed first: another test process probes only ports it holds the claim to.
    if (fresh && claimed(port) && bindable(port)) ports.push_back(port);
  }
  return ports;
}

bool portTaken(uint16_t port) { return udpPortBound(port); }

bool waitTaken(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (portTaken(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string daemonConfig(const std::string& comport, const std::vector<uint16_t>& ports,
                         const std::string& extra) {
  std::ostringstream cfg;
  cfg << "[SERIAL]\ncomport = " << comport << "\n[DUSKVALE]\n";
  for (size_t i = 0; i < ports.size(); ++i) cfg << "udpport" << i + 1 << " = " << ports[i] << "\n";
  cfg << extra;
  return cfg.str();
}

const std::vector<uint8_t>& discoveryBytes() {
  static const std::vector<uint8_t> kDiscovery = {
      0x61, 0x00, 0x01, 0x00, 0x40,                    // set channel 0x40
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  // parity off
      0x61, 0x00, 0x01, 0x00, 0x41,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x42,                    //
      0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14,  //
      0x61, 0x00, 0x01, 0x00, 0x30,                    // product ID request
      0x61, 0x00, 0x01, 0x00, 0x31,                    // version request
  };
  return kDiscovery;
}

std::vector<uint8_t> nextChipPacket(ptyPair& chip, std::chrono::milliseconds timeout) {
  std::vector<uint8_t> head = chip.receive(4, timeout);
  if (head.size() < 4) return head;
  std::vector<uint8_t> body = chip.receive(static_cast<size_t>(head[1] << 8 | head[2]), timeout);
  head.insert(head.end(), body.begin(), body.end());
  return head;
}

bool isOwnSearch(const std::vector<uint8_t>& p) {
  static const std::vector<uint8_t> kReset = {0x61, 0x00, 0x01, 0x00, 0x33};
  if (p == kReset) return true;
  const std::vector<uint8_t>& d = discoveryBytes();
  for (size_t at = 0; at + 4 <= d.size(); at += 4 + (d[at + 1] << 8 | d[at + 2])) {
    const size_t size = 4 + (d[at + 1] << 8 | d[at + 2]);
    if (p.size() == size && std::equal(p.begin(), p.end(), d.begin() + static_cast<long>(at))) {
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> nextHostPacket(ptyPair& chip, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::vector<uint8_t> p = nextChipPacket(chip, std::max(left, std::chrono::milliseconds(1)));
    if (!isOwnSearch(p) || std::chrono::steady_clock::now() >= deadline) return p;
  }
}

std::vector<std::vector<uint8_t>> hostPacketsUntilQuiet(ptyPair& chip,
                                                        std::chrono::milliseconds quiet) {
  std::vector<std::vector<uint8_t>> out;
  for (;;) {
    std::vector<uint8_t> p = nextChipPacket(chip, quiet);
    if (p.empty()) return out;
    if (!isOwnSearch(p)) out.push_back(std::move(p));
  }
}

daemonOnChip::~daemonOnChip() {
  if (!daemon) return;
  daemon->kill();
  EXPECT_EQ(daemon->allStderr(), "");
}

void daemonOnChip::launch(const std::string& extra, const processOptions& options) {
  if (ports.empty()) ports = freePorts(3);
  std::string config = dir.write("config.ini", daemonConfig(chip.slavePath(), ports, extra));
  daemon = std::make_unique<process>(builtExecutable("duskvale"),
                                     std::vector<std::string>{"-config", config}, options);
}

void daemonOnChip::start(const std::string& extra, const processOptions& options) {
  launch(extra, options);
  ASSERT_EQ(chip.receive(discoveryBytes().size()), discoveryBytes());
  for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p)) << "port " << p;
}

}  // namespace duskvale::testing
