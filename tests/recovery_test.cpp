// A serial device that goes away and comes back, against the real daemon: the configured path
// is a symbolic link (as udev keeps for a USB adapter) that points at one pseudo-terminal,
// then at nothing, then at a new one.
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const bytes kRate = {0x61, 0x00, 0x01, 0x00, 0x0A};  // answered by the daemon itself
const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};

// CPU time (user + system) the process has used, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(recovery, ALostSerialDeviceIsReopenedAndDiscoveredAgain) {
  tempDir dir;
  const std::string link = dir.path() + "/chip";
  auto first = std::make_unique<ptyPair>();
  ASSERT_EQ(symlink(first->slavePath().c_str(), link.c_str()), 0);
  auto ports = freePorts(3);
  process daemon(builtExecutable("duskvale"), {dir.write("c.ini", daemonConfig(link, ports))});
  ASSERT_EQ(first->receive(discoveryBytes().size()), discoveryBytes());
  ASSERT_TRUE(waitTaken(ports[0]));

  udpPeer host;
  host.sendTo(ports[0], kRate);
  ASSERT_EQ(host.receive(), kRateAck);
  ASSERT_EQ(nextChipPacket(*first).size(), 37u);

  // The device goes away, and so does its path.
  first->closeMaster();
  // A read already waiting sees an input/output error; one that starts after the hang-up sees
  // a readable port that delivers nothing.
  auto lost = daemon.readLine();
  ASSERT_TRUE(lost == "Serial port lost: input/output error" ||
              lost == "Serial port lost: Port has been closed")
      << lost.value_or("(no line)");
  ASSERT_EQ(unlink(link.c_str()), 0);

  // Hosts are still served while the device is away; what they send the chip is dropped.
  long before = cpuTicks(daemon.pid());
  for (int i = 0; i < 3; ++i) {
    host.sendTo(ports[0], kRate);
    EXPECT_EQ(host.receive(), kRateAck);
  }
  std::this_thread::sleep_for(2s);
  long idle = cpuTicks(daemon.pid()) - before;
  std::cout << "CPU while the port was lost: " << idle << " ticks of "
            << sysconf(_SC_CLK_TCK) << " per second, over about 2 s\n";
  EXPECT_LT(idle, sysconf(_SC_CLK_TCK) / 2) << "the reader spins while the port is lost";

  // A new device appears under the same path.
  ptyPair second;
  auto back = std::chrono::steady_clock::now();
  ASSERT_EQ(symlink(second.slavePath().c_str(), link.c_str()), 0);
  EXPECT_EQ(daemon.readLine(3s), "Serial port reopened: 3 packets dropped");
  ASSERT_EQ(second.receive(discoveryBytes().size(), 3s), discoveryBytes());
  std::cout << "From the device's return to the discovery sequence: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - back)
                   .count()
            << " ms\n";

  // Traffic flows again, and the chip's answer to discovery gets it set up as the hosts left
  // it: packet mode, parity off and every channel's rate.
  host.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x31});
  EXPECT_EQ(nextChipPacket(second), (bytes{0x61, 0x00, 0x01, 0x00, 0x40}));
  EXPECT_EQ(nextChipPacket(second).size(), 8u);
  EXPECT_EQ(nextChipPacket(second), (bytes{0x61, 0x00, 0x01, 0x00, 0x40}));
  EXPECT_EQ(nextChipPacket(second), (bytes{0x61, 0x00, 0x01, 0x00, 0x31}));
  second.send({0x61, 0x00, 0x06, 0x00, 0x30, 'A', 'M', 'B', 'E', 0x00});
  const std::string again = daemon.readLine().value_or("");
  EXPECT_EQ(again.rfind("Chip answering again after ", 0), 0u) << again;
  EXPECT_NE(again.find(" packets lost"), std::string::npos) << again;
  EXPECT_EQ(daemon.readLine(), "Product ID: AMBE");
  EXPECT_EQ(nextChipPacket(second),
            (bytes{0x61, 0x00, 0x07, 0x00, 0x34, 0x05, 0x00, 0x00, 0x07, 0x00, 0x00}));
  EXPECT_EQ(nextChipPacket(second), (bytes{0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14}));
  for (uint8_t ch : {0x40, 0x41, 0x42}) {
    const bytes init = nextChipPacket(second);
    ASSERT_EQ(init.size(), 37u);
    EXPECT_EQ(init[4], ch);
  }
  // The answer to the daemon's own request goes to no host.
  EXPECT_FALSE(host.receive(200ms));
}

}  // namespace
}  // namespace duskvale::testing
