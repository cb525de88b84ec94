// Asking the real daemon what it is doing: duskvale-client status through the query socket in the
// runtime directory, a socket left over from a crashed daemon, and a client of the socket that
// says nothing while hosts talk. The chip is the simulator; the hosts are loopback sockets.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"
#include "tests/support/unix_socket.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bytes kGains = {0x61, 0x00, 0x03, 0x00, 0x4B, 0x06, 0xFD};  // +6 dB in, -3 dB out
const bytes kGainAck = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
const bytes kProductId = {0x61, 0x00, 0x01, 0x00, 0x30};

class queryTest : public ::testing::Test {
 protected:
  // Starts the daemon with its runtime directory; `stale` leaves a socket of a crashed daemon
  // there first.
  void startDaemon(bool stale) {
    auto path = chipsim.readLine();
    ASSERT_TRUE(path);
    device = *path;
    run = dir.path() + "/run";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    socket = run + "/query.sock";
    if (stale) {
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, socket.c_str(), socket.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
      ::close(fd);
    }
    daemon = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{dir.write("A.ini", daemonConfig(device, ports))},
        processOptions{"", {"RUNTIME_DIRECTORY=" + run}, {}});
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F"));
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p));
  }
  void TearDown() override {
    if (!daemon) return;
    daemon->kill();
    EXPECT_EQ(daemon->allStderr(), "");
  }

  // duskvale-client status on the daemon's socket: its exit status and output.
  std::pair<int, std::string> status() {
    process client(builtExecutable("duskvale-client"), {"status", "--socket", socket});
    const std::string out = client.allStdout() + client.allStderr();
    return {client.wait().value_or(-1), out};
  }

  process chipsim{builtExecutable("duskvale-chipsim"), std::vector<std::string>{}};
  tempDir dir;
  std::vector<uint16_t> ports = freePorts(3);
  std::string device, run, socket;
  std::unique_ptr<process> daemon;
};

// The status names the daemon, the chip it found, and each port with its client, gains, traffic
// and last activity; a socket left by a crashed daemon is replaced without a word.
TEST_F(queryTest, StatusNamesTheDaemonTheChipAndEachPortsClient) {
  startDaemon(true);
  udpPeer host("127.0.0.1");
  host.sendTo(ports[1], kGains);
  ASSERT_EQ(host.receive(), kGainAck);
  host.sendTo(ports[1], kProductId);
  ASSERT_TRUE(host.receive());

  const auto [code, out] = status();
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(out.rfind("Daemon A: Duskvale ", 0), 0u) << out;
  EXPECT_NE(out.find("configuration " + dir.path() + "/A.ini\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Chip on " + device + ": answering, found; product ID AMBE3003F; version "),
            std::string::npos)
      << out;
  const std::string port2 = "Port " + std::to_string(ports[1]) +
                            " (channel 0x41, udpServer2): served; client 127.0.0.1 port " +
                            std::to_string(host.localPort()) +
                            "; rate 01 30 07 63 40 00 00 00 00 00 00 48; gains 6 dB in, -3 dB out\n"
                            "  traffic: 2 datagrams in, 0 to chip, 2 to host;";
  EXPECT_NE(out.find(port2), std::string::npos) << out;
  EXPECT_NE(out.find("Port " + std::to_string(ports[0]) +
                     " (channel 0x40, udpServer1): served; client none yet;"),
            std::string::npos)
      << out;
  while (std::optional<std::string> line = daemon->readLine(300ms)) {
    EXPECT_EQ(line->find("Query socket"), std::string::npos) << *line;
  }
}

// A client of the query socket that connects and says nothing costs the daemon's query thread
// its limit and nothing else: the host's frames all come back meanwhile, and the next status
// is answered.
TEST_F(queryTest, AClientThatSaysNothingHoldsUpNoTraffic) {
  startDaemon(false);
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connectTo(socket));
  for (int fd : silent) ASSERT_GE(fd, 0);
  udpPeer host("127.0.0.1");
  int answered = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    host.sendTo(ports[0], kProductId);
    if (host.receive(1s)) ++answered;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(answered, 20);
  const auto [code, out] = status();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("client 127.0.0.1 port " + std::to_string(host.localPort())),
            std::string::npos)
      << out;
  for (int fd : silent) ::close(fd);
}

// Without the socket: one line that says what to do.
TEST_F(queryTest, NoDaemonIsOneClearLine) {
  process client(builtExecutable("duskvale-client"),
                 {"status", "--socket", dir.path() + "/none.sock"});
  EXPECT_EQ(client.allStderr(), "duskvale-client: cannot ask the daemon at " + dir.path() +
                                    "/none.sock: no such file or directory (is the daemon running "
                                    "under systemd? Run by hand, it opens its query socket only in "
                                    "the directory that RUNTIME_DIRECTORY names)\n");
  EXPECT_EQ(client.wait(), 1);
}

}  // namespace
}  // namespace duskvale::testing
