// The real daemon as a service manager runs it: standard output that nobody reads or whose
// reader has gone, standard descriptors that came closed, the signals it is sent, its debug log
// rotated under it, and the notifications it sends to the manager (READY=1, STATUS=,
// WATCHDOG=1, STOPPING=1). The test plays the chip on a pseudo-terminal and the manager on an
// AF_UNIX datagram socket of its own.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bytes kRate = {0x61, 0x00, 0x01, 0x00, 0x0A};  // answered by the daemon itself
const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};
const bytes kUnknownType = {0x61, 0x00, 0x01, 0x03, 0x40};  // "Serial parse issue"
const char kParseIssue[] = "Serial parse issue";
const char kDropped[] = "Console lines dropped: ";

// `packet` `count` times over, as one stream.
bytes repeated(const bytes& packet, size_t count) {
  bytes out;
  out.reserve(packet.size() * count);
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

// Writes `data` to the chip's side of the line as far as the daemon takes it before `limit`;
// returns how many bytes went. A daemon whose reader has stopped cannot hang the test.
size_t sendWithin(ptyPair& chip, const bytes& data, clock::duration limit) {
  const clock::time_point deadline = clock::now() + limit;
  size_t off = 0;
  while (off < data.size() && clock::now() < deadline) {
    pollfd p{chip.master(), POLLOUT, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::write(chip.master(), data.data() + off, std::min<size_t>(4096, data.size() - off));
    if (n > 0) off += static_cast<size_t>(n);
  }
  return off;
}

// What the descriptor `fd` of process `pid` is open on.
std::string openOn(pid_t pid, int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "<closed>" : std::string(target, static_cast<size_t>(n));
}

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Waits until `pred` holds, at most `limit`.
template <typename P>
bool eventually(P pred, clock::duration limit = 5s) {
  const clock::time_point deadline = clock::now() + limit;
  while (!pred()) {
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket bound to a path or, for a name
// that starts with '@', to an abstract name.
class managerSocket {
 public:
  explicit managerSocket(const std::string& name) : name_(name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
  }
  ~managerSocket() { close(fd_); }

  std::string env() const { return "NOTIFY_SOCKET=" + name_; }

  // The next message, or nothing after `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Waits for the message `want`, skipping others; false after `timeout`.
  bool waitFor(const std::string& want, clock::duration timeout = 5s) {
    const clock::time_point deadline = clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return false;
      std::optional<std::string> got = receive(left);
      if (!got) return false;
      if (*got == want) return true;
    }
  }

 private:
  std::string name_;
  int fd_ = -1;
};

// Packets of an unknown type from the chip, each a "Serial parse issue" line, in small batches
// (a burst faster than standard output takes lines is dropped at once, as it should be), until
// the daemon's standard output pipe is full and its console thread waits in a write; then
// `more` on top, which only the queue and the drop count can take. Returns how many were sent,
// all of them taken by the daemon.
size_t floodConsoleUntilStuck(ptyPair& chip, process& daemon, size_t more) {
  const bytes batch = repeated(kUnknownType, 50);
  size_t sent = 0;
  const clock::time_point deadline = clock::now() + 20s;
  while (!daemon.stdoutFull()) {
    if (clock::now() > deadline) {
      ADD_FAILURE() << "standard output never filled";
      return sent;
    }
    if (sendWithin(chip, batch, 5s) != batch.size()) {
      ADD_FAILURE() << "the daemon stopped reading the chip after " << sent << " packets";
      return sent;
    }
    sent += 50;
    std::this_thread::sleep_for(200us);
  }
  const bytes rest = repeated(kUnknownType, more);
  EXPECT_EQ(sendWithin(chip, rest, 10s), rest.size())
      << "the daemon stopped reading the chip once its console was stuck";
  return sent + more;
}

class serviceTest : public ::testing::Test, protected daemonOnChip {
 protected:
  void expectRunning() { EXPECT_FALSE(daemon->wait(0ms)) << "the daemon ended"; }

  // One frame each way on server `index` (0..2) for `host`, which the server knows already.
  void expectVoiceFlows(udpPeer& host, size_t index) {
    const auto channel = static_cast<uint8_t>(0x40 + index);
    host.sendTo(ports[index], {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(nextChipPacket(chip), (bytes{0x61, 0x00, 0x04, 0x01, channel, 0xAA, 0xBB, 0xCC}));
    chip.send({0x61, 0x00, 0x04, 0x01, channel, 0x11, 0x22, 0x33});
    EXPECT_EQ(host.receive(), (bytes{0x61, 0x00, 0x03, 0x01, 0x11, 0x22, 0x33}));
  }

  // Makes `host` the client of server `index` with a request the daemon answers itself.
  void becomeClient(udpPeer& host, size_t index) {
    host.sendTo(ports[index], kRate);
    ASSERT_EQ(host.receive(), kRateAck);
    ASSERT_EQ(nextChipPacket(chip).size(), 37u);  // the channel initialisation packet
  }
};

// Packets of an unknown type make console lines until nobody reads standard output any more
// (a pipe holds 64 KB), then thousands more. The reader thread prints them without waiting,
// the voice keeps flowing both ways, and once the pipe is read every line is either there or
// counted in a "Console lines dropped:" line.
TEST_F(serviceTest, ConsoleLinesNobodyReadsNeverHoldUpTheVoice) {
  start();
  udpPeer host;
  becomeClient(host, 0);

  const size_t lines = floodConsoleUntilStuck(chip, *daemon, 10000);
  expectVoiceFlows(host, 0);
  expectVoiceFlows(host, 0);
  expectRunning();

  size_t printed = 0, dropped = 0, noticeLines = 0;
  std::vector<std::string> others;
  while (printed + dropped < lines) {
    std::optional<std::string> line = daemon->readLine(5s);
    if (!line) break;
    if (*line == kParseIssue) {
      ++printed;
    } else if (line->rfind(kDropped, 0) == 0) {
      ++noticeLines;
      dropped += std::stoul(line->substr(std::strlen(kDropped)));
    } else {
      others.push_back(*line);
    }
  }
  std::printf("[ figures  ] %zu lines printed, %zu dropped, said in %zu lines\n", printed, dropped,
              noticeLines);
  EXPECT_EQ(printed + dropped, lines);
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(printed, 0u);
  EXPECT_EQ(others, std::vector<std::string>{});
}

// Started with standard descriptors closed, the daemon puts /dev/null on them before it opens
// anything, so its console lines cannot land in the serial port (the first file it would
// otherwise give the lowest free number).
TEST(serviceDescriptors, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  const std::vector<int> cases[] = {{1}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    SCOPED_TRACE("closed: " + ::testing::PrintToString(closed));
    daemonOnChip d;
    d.start("", processOptions{"", {}, closed});
    for (int fd : closed) EXPECT_EQ(openOn(d.daemon->pid(), fd), "/dev/null") << "fd " << fd;
    d.chip.send(kUnknownType);  // a console line
    udpPeer host;
    host.sendTo(d.ports[0], kRate);
    EXPECT_EQ(host.receive(), kRateAck);
    // Only the initialisation packet reaches the chip: no text.
    EXPECT_EQ(d.chip.drain(300ms).size(), 37u);
    EXPECT_FALSE(d.daemon->wait(0ms));
  }
}

// The console's reader goes away: the next console line meets a broken pipe, which costs the
// line and nothing else.
TEST_F(serviceTest, AConsoleReaderThatWentAwayCostsLinesNotTheDaemon) {
  start();
  udpPeer host;
  becomeClient(host, 1);
  daemon->closeStdout();
  chip.send(repeated(kUnknownType, 3));
  std::this_thread::sleep_for(200ms);
  expectRunning();
  expectVoiceFlows(host, 1);
  chip.send(kUnknownType);
  expectVoiceFlows(host, 1);
  expectRunning();
}

// SIGTERM and SIGINT end the daemon at once with status 0, even while its console is stuck on a
// full pipe (lines still queued get half a second, no more). A manager is told STOPPING=1.
TEST(serviceSignals, TermAndIntEndTheDaemonWithStatus0) {
  struct row {
    int sig;
    bool stuckConsole;
  };
  for (const row r : {row{SIGTERM, false}, row{SIGINT, false}, row{SIGTERM, true}}) {
    SCOPED_TRACE(std::string(strsignal(r.sig)) + (r.stuckConsole ? ", console stuck" : ""));
    daemonOnChip d;
    managerSocket manager(d.dir.path() + "/notify");
    d.start("", processOptions{"", {manager.env()}, {}});
    ASSERT_TRUE(manager.receive());  // READY=1: supervising
    if (r.stuckConsole) floodConsoleUntilStuck(d.chip, *d.daemon, 2000);
    const clock::time_point sent = clock::now();
    d.daemon->signal(r.sig);
    EXPECT_EQ(d.daemon->wait(3s), 0);
    const double ms = std::chrono::duration<double, std::milli>(clock::now() - sent).count();
    std::printf("[ figures  ] %s: ended after %.0f ms\n", strsignal(r.sig), ms);
    EXPECT_TRUE(manager.waitFor("STOPPING=1", 1s));
  }
}

// After the debug log has been renamed (rotated), SIGHUP makes the daemon open a fresh file at
// the configured path; until then the lines go on into the renamed one.
TEST_F(serviceTest, HangUpReopensTheDebugLogAtItsPath) {
  const std::string log = dir.path() + "/debug.log";
  const std::string rotated = log + ".1";
  start("[LOG]\ndebug = 1\nlogfile = " + log + "\n");
  udpPeer host;
  becomeClient(host, 0);
  const std::string fromHost =
      "From udpServer1 127.0.0.1 port " + std::to_string(host.localPort()) + "    :61 00 01 00 0A ";
  ASSERT_TRUE(eventually([&] { return count(fileText(log), fromHost) == 1; }));

  ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
  host.sendTo(ports[0], kRate);
  ASSERT_EQ(host.receive(), kRateAck);
  EXPECT_TRUE(eventually([&] { return count(fileText(rotated), fromHost) == 2; }));

  daemon->signal(SIGHUP);
  struct stat st {};
  ASSERT_TRUE(eventually([&] { return stat(log.c_str(), &st) == 0; }))
      << "no new file at " << log;
  host.sendTo(ports[0], kRate);
  ASSERT_EQ(host.receive(), kRateAck);
  EXPECT_TRUE(eventually([&] { return count(fileText(log), fromHost) == 1; }));
  EXPECT_EQ(count(fileText(rotated), fromHost), 2u);
  expectRunning();
}

// With $NOTIFY_SOCKET the daemon says READY=1, with its status, only once its three ports are
// bound, and pings the watchdog every half period ($WATCHDOG_USEC) while it is healthy.
TEST(serviceNotify, ReadyOnceThePortsAreServedThenStatusAndWatchdogPings) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract socket name" : "socket path");
    daemonOnChip d;
    managerSocket manager(abstract ? "@duskvale-service-test-" + std::to_string(getpid())
                                   : d.dir.path() + "/notify");
    d.launch("", processOptions{"", {manager.env(), "WATCHDOG_USEC=2000000"}, {}});

    std::optional<std::string> first = manager.receive();
    ASSERT_TRUE(first);
    for (uint16_t p : d.ports) EXPECT_TRUE(portTaken(p)) << "port " << p << " at READY=1";
    const std::string ready = "READY=1\nSTATUS=Chip starting; serving UDP ports " +
                              std::to_string(d.ports[0]) + ", " + std::to_string(d.ports[1]) +
                              ", " + std::to_string(d.ports[2]) + "; 0x40: 0 in";
    EXPECT_EQ(first->substr(0, ready.size()), ready) << *first;
    EXPECT_EQ(d.chip.receive(discoveryBytes().size()), discoveryBytes());

    // A ping every second; three in a row within four seconds.
    const clock::time_point t0 = clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 2s)) << "ping " << i;
    EXPECT_LT(clock::now() - t0, 4s);
    EXPECT_FALSE(d.daemon->wait(0ms));
  }
}

// A server whose port is taken has said so and waits for it; restarting would not free the
// port, so it neither holds up READY=1 nor stops the pings, even long after the other loops
// would be called stalled. Once the port is let go it is served, and the status line says so.
TEST(serviceNotify, AServerThatCannotListenIsReportedButStarvesNoWatchdog) {
  daemonOnChip d;
  d.ports = freePorts(3);
  const int squatter = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(d.ports[1]);
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  managerSocket manager(d.dir.path() + "/notify");
  d.launch("", processOptions{"", {manager.env(), "WATCHDOG_USEC=2000000"}, {}});

  std::optional<std::string> first = manager.receive();
  ASSERT_TRUE(first);
  const std::string ready = "READY=1\nSTATUS=Chip starting; serving UDP ports " +
                            std::to_string(d.ports[0]) + ", " + std::to_string(d.ports[2]) +
                            "; cannot listen on " + std::to_string(d.ports[1]) + "; 0x40: 0 in";
  EXPECT_EQ(first->substr(0, ready.size()), ready) << *first;
  EXPECT_EQ(d.daemon->readLine(), "udpServer2: cannot listen on UDP port " +
                                      std::to_string(d.ports[1]) + ": address already in use");
  std::this_thread::sleep_for(6s);
  while (manager.receive(0ms)) {
  }
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 2s));
  close(squatter);
  EXPECT_TRUE(d.daemon->waitForLine("udpServer2: listening on UDP port " +
                                        std::to_string(d.ports[1]) + " at last",
                                    10s));
  // The chip at the pty's far end never answers, so the chip's state has moved on by now.
  const std::string served = "; serving UDP ports " + std::to_string(d.ports[0]) + ", " +
                             std::to_string(d.ports[1]) + ", " + std::to_string(d.ports[2]) +
                             "; 0x40: ";
  bool statusFollowed = false;
  while (std::optional<std::string> m = manager.receive(6s)) {
    if (m->rfind("STATUS=", 0) == 0 && m->find(served) != std::string::npos) {
      statusFollowed = true;
      break;
    }
  }
  EXPECT_TRUE(statusFollowed) << "no status line with every port served";
}

// With every port taken there is nothing to serve: the daemon says so in one line and ends
// with status 1, which the manager's restart policy acts on, instead of reporting ready.
TEST(serviceNotify, NoPortServedIsAFailureNotReadiness) {
  daemonOnChip d;
  d.ports = freePorts(3);
  std::vector<int> squatters;
  for (uint16_t port : d.ports) {
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    squatters.push_back(fd);
  }
  managerSocket manager(d.dir.path() + "/notify");
  d.launch("", processOptions{"", {manager.env(), "WATCHDOG_USEC=2000000"}, {}});
  EXPECT_EQ(d.daemon->wait(), 1);
  const std::string all = d.daemon->allStdout();
  const std::string last = "Failed serving UDP ports: cannot listen on " +
                           std::to_string(d.ports[0]) + ", " + std::to_string(d.ports[1]) +
                           ", " + std::to_string(d.ports[2]) + "\n";
  ASSERT_GE(all.size(), last.size()) << all;
  EXPECT_EQ(all.substr(all.size() - last.size()), last) << all;
  std::vector<std::string> messages;
  while (std::optional<std::string> m = manager.receive(200ms)) messages.push_back(*m);
  EXPECT_EQ(messages, std::vector<std::string>{"STATUS=" + last.substr(0, last.size() - 1)});
  for (int fd : squatters) close(fd);
}

// A reload (SIGHUP, which systemctl reload sends) shows as one to the manager: RELOADING=1 while
// the file is read again, then READY=1 once it is done, and the line that says what came of it.
TEST(serviceNotify, AReloadIsReloadingThenReady) {
  daemonOnChip d;
  managerSocket manager(d.dir.path() + "/notify");
  d.launch("", processOptions{"", {manager.env()}, {}});
  std::optional<std::string> first = manager.receive();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->rfind("READY=1", 0), 0u) << *first;
  d.daemon->signal(SIGHUP);
  std::vector<std::string> messages;
  while (std::optional<std::string> m = manager.receive(500ms)) {
    if (m->rfind("STATUS=", 0) != 0) messages.push_back(*m);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"RELOADING=1", "READY=1"}));
  EXPECT_TRUE(d.daemon->waitForLine("Configuration reloaded: no change"));
}

// A chip that takes nothing (a wedged adapter, here a terminal nobody reads) holds up no
// thread: the host's packets wait for their turn (at most two answers are owed a channel) or,
// once the adapter is full, give up at their write's deadline, and the pings to the service
// manager go on all along.
TEST_F(serviceTest, AChipThatTakesNothingMoreStallsNoThread) {
  managerSocket manager(dir.path() + "/notify");
  start("", processOptions{"", {manager.env(), "WATCHDOG_USEC=2000000"}, {}});
  ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 3s));

  // Data packets for the chip, far more than the line holds; the chip reads none of them.
  udpPeer host;
  bytes frame = {0x61, 0x01, 0x2C, 0x01};
  frame.resize(4 + 300, 0x5A);
  for (int i = 0; i < 400; ++i) {
    host.sendTo(ports[0], frame);
    if (i % 20 == 19) std::this_thread::sleep_for(5ms);  // within the socket's buffer
  }
  // The pings come at half the watchdog's interval; none may be missing for six seconds.
  while (manager.receive(0ms)) {
  }
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(manager.waitFor("WATCHDOG=1", 2500ms)) << "no ping for 2.5 s, after " << i;
  }
  std::vector<std::string> said;
  while (auto line = daemon->readLine(3s)) said.push_back(*line);
  for (const std::string& line : said) EXPECT_EQ(line.rfind("Thread stalled", 0), std::string::npos);
  expectRunning();
}

}  // namespace
}  // namespace duskvale::testing

namespace duskvale::testing {
namespace {

// The counters a person and a monitor see: one console line per channel and one for the chip
// on SIGUSR1, and the Prometheus file in the runtime directory, rewritten every few seconds.
TEST_F(serviceTest, CountersOnSignalAndInTheRuntimeDirectory) {
  const std::string run = dir.path() + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
  start("", processOptions{"", {"RUNTIME_DIRECTORY=" + run}, {}});
  udpPeer host;
  becomeClient(host, 1);
  expectVoiceFlows(host, 1);

  daemon->signal(SIGUSR1);
  // The next console line that starts with `prefix`, whole.
  auto lineStarting = [&](const std::string& prefix) -> std::string {
    while (auto line = daemon->readLine()) {
      if (line->rfind(prefix, 0) == 0) return *line;
    }
    return "(no line starting with " + prefix + ")";
  };
  // Each line names the daemon as its metrics do: by its configuration file and its device.
  const std::string of = "Daemon config (" + chip.slavePath() + "): ";
  EXPECT_EQ(lineStarting(of + "Channel 0x40: "),
            of + "Channel 0x40: 0 datagrams in, 0 refused, 0 dropped at the socket's limit, 0 "
                 "incomplete, 0 stale, 0 to chip, 0 to host, 0 without client, no round trip in "
                 "the last minute");
  const std::string busy = lineStarting(of + "Channel 0x41: ");
  EXPECT_EQ(busy.rfind(of + "Channel 0x41: 2 datagrams in, 0 refused, 0 dropped at the "
                            "socket's limit, 0 incomplete, 0 stale, 1 to chip, 2 to host, 0 "
                            "without client, round trip p50 ",
                       0),
            0u)
      << busy;
  EXPECT_EQ(lineStarting(of + "Channel 0x42: ").find("0 datagrams in"), of.size() + 14);
  EXPECT_EQ(lineStarting(of + "Chip: ").rfind(of + "Chip: 0 recoveries, 0 resets, 0 write errors", 0),
            0u);

  const std::string metrics = run + "/metrics.prom";
  ASSERT_TRUE(eventually(
      [&] { return fileText(metrics).find("channel=\"0x41\"") != std::string::npos; }, 10s))
      << "no metrics file at " << metrics;
  EXPECT_NE(fileText(metrics).find("# TYPE "), std::string::npos);
  // This chip never answered the product-ID request; every port is served. Every sample names
  // the daemon by its configuration file (config.ini) and the device it was given.
  const std::string labels = "daemon=\"config\",device=\"" + chip.slavePath() + "\"";
  EXPECT_NE(fileText(metrics).find("\nduskvale_chip_answering{" + labels + "} 0\n"),
            std::string::npos)
      << fileText(metrics);
  // Each channel's samples name its port too; the daemon's version and start are there.
  const char* channels[] = {"0x40", "0x41", "0x42"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NE(fileText(metrics).find("\nduskvale_port_served{" + labels + ",channel=\"" +
                                     channels[i] + "\",port=\"" + std::to_string(ports[i]) +
                                     "\"} 1\n"),
              std::string::npos)
        << channels[i];
  }
  EXPECT_NE(fileText(metrics).find("\nduskvale_build_info{" + labels + ",version=\""),
            std::string::npos);
  EXPECT_NE(fileText(metrics).find("\nduskvale_start_time_seconds{" + labels + "} "),
            std::string::npos);
  expectRunning();
}

}  // namespace
}  // namespace duskvale::testing
