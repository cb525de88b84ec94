// Test fixture for the device link: a serial engine on a real pseudo-terminal (the test plays
// the chip on the master side), linked to a real frame converter and three real channel
// servers on loopback, each with a real UDP host that has made itself the server's client.
// What the engine hands on is observed where it lands: on the pty master, on the hosts'
// sockets, on standard output.
#pragma once

#include <poll.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include <gtest/gtest.h>

#include "device/serial_engine.h"
#include "host/udp_server.h"
#include "settings/info.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"
#include "voice/conversion.h"

namespace duskvale::testing {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline void resetInfo() {
  std::unique_lock lock(infoMu);
  info = infoState{};
}

class deviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetInfo();
    {
      std::unique_lock lock(infoMu);
      info.myCOMPort = pty.slavePath();
    }
    const uint8_t channels[3] = {kChannel0, kChannel1, kChannel2};
    const char* names[3] = {"udpServer1", "udpServer2", "udpServer3"};
    for (int i = 0; i < 3; ++i) {
      servers[i] = newUDPServer(names[i], channels[i], 0, rateSlotOf(info, channels[i]));
      servers[i]->link(*engine, conv);
    }
    conv.link(*servers[0], *servers[1], *servers[2], *engine);
    engine->link(*servers[0], *servers[1], *servers[2], conv);
  }

  void TearDown() override { resetInfo(); }

  // Opens the port on the pty; every test that looks at what reaches the chip needs it.
  void openPort() {
    failure f = engine->openCom();
    ASSERT_FALSE(f) << f->text;
  }

  // Makes each host the client of its server: one 1-byte datagram (never parsed) received.
  void connectHosts() {
    std::array<uint8_t, 4096> buf;
    for (int i = 0; i < 3; ++i) {
      failure f = servers[i]->listen();
      ASSERT_FALSE(f) << f->text;
      hosts[i].sendTo(servers[i]->localPort(), {0x00});
      servers[i]->receiveOne(buf);
    }
  }

  // Bytes from the chip, straight into the reassembler.
  void fromChip(const bytes& b) {
    for (uint8_t x : b) engine->decodeAMBE(x);
  }

  // Runs reader steps while the port has bytes waiting (a step never blocks here).
  void readWhatArrives() {
    std::array<uint8_t, 1024> buf;
    pollfd p{engine->portFd(), POLLIN, 0};
    while (poll(&p, 1, 200) == 1) engine->readOnce(buf);
  }

  // The next datagram host `i` (0, 1, 2 for channels 0x40..0x42) gets, if any.
  std::optional<bytes> hostGets(int i, std::chrono::milliseconds timeout = 2s) {
    return hosts[i].receive(timeout);
  }
  // True when host `i` gets nothing within a short wait. Sends are synchronous, so whatever
  // was sent is already in the socket's queue when this is asked.
  bool hostGetsNothing(int i) { return !hosts[i].receive(100ms).has_value(); }

  uint8_t currentChannel() {
    std::shared_lock lock(infoMu);
    return info.currentChannel;
  }

  ptyPair pty;
  std::unique_ptr<serialEngine> engine = newSerialEngine();
  ambeConversion conv;
  std::array<std::unique_ptr<udpServer>, 3> servers;
  std::array<udpPeer, 3> hosts;
};

}  // namespace duskvale::testing
