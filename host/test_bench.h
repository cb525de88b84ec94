// A test bench for the host link and the voice path: the three channel servers on free
// loopback ports, the one frame converter, and a real serial engine whose port is a
// pseudo-terminal that the test plays as the chip. Everything is wired as the daemon wires it.
// Servers are driven one datagram at a time with `deliver`, on the test's own thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debuglog/log.h"
#include "device/serial_engine.h"
#include "host/udp_server.h"
#include "settings/info.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"
#include "voice/conversion.h"

namespace duskvale::testing {

using bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes repeated(const bytes& b, size_t times) {
  bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A packet of `total` bytes: start byte, length field total - 4, `type`, then bytes counting up.
inline bytes packetOf(size_t total, uint8_t type) {
  bytes p(total);
  p[0] = kStartByte;
  p[1] = static_cast<uint8_t>((total - 4) >> 8);
  p[2] = static_cast<uint8_t>((total - 4) & 0xFF);
  p[3] = type;
  for (size_t i = 4; i < total; ++i) p[i] = static_cast<uint8_t>(i * 7);
  return p;
}

// "127.0.0.1" or "::1" in the 16-byte form of the allow list.
inline ipAddress addressOf(const std::string& text) {
  ipAddress a{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xFF;
    std::memcpy(&a[12], &v4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), a.data()), 1) << text;
  }
  return a;
}

// What the chip receives ahead of a forwarded host control packet on channel `ch`.
inline bytes preamble(uint8_t ch) {
  const bytes setChannel = {0x61, 0x00, 0x01, 0x00, ch};
  const bytes parityOff = {0x61, 0x00, 0x04, 0x00, 0x3F, 0x00, 0x2F, 0x14};
  return concat({setChannel, parityOff, setChannel});
}

// The channel initialisation packet for channel `ch` carrying `rate`.
inline bytes initPacket(uint8_t ch, const rateSlot& rate) {
  bytes p = {0x61, 0x00, 0x21, 0x00, ch,   0x05, 0x00, 0x00, 0x06, 0x00, 0x00, 0x32, 0x00,
             0x0A, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
             0x16, 0x00, 0x00, 0x16, 0x00, 0x00, 0x4B, 0x00, 0x00, 0x0B, 0x03};
  std::copy(rate.begin(), rate.end(), p.begin() + 14);
  return p;
}

// The debug log can be opened once per process: the first caller opens it on a file of its
// own, and every test reads the lines added after its start.
class debugLog {
 public:
  debugLog() : from_(size()) {}

  static const std::string& path() {
    static const std::string p = [] {
      std::string file =
          ::testing::TempDir() + "duskvale-host-debug-" + std::to_string(getpid()) + ".log";
      failure err = syslog.open(file);
      EXPECT_FALSE(err) << err->text;
      return file;
    }();
    return p;
  }

  // The messages (what follows the time stamp's " : ") of the lines written since construction.
  std::vector<std::string> messages() const {
    std::ifstream in(path());
    in.seekg(from_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const size_t sep = line.find(" : ");
      out.push_back(sep == std::string::npos ? "<no separator> " + line : line.substr(sep + 3));
    }
    return out;
  }

 private:
  static std::streamoff size() {
    struct stat st {};
    return stat(path().c_str(), &st) == 0 ? st.st_size : 0;
  }

  std::streamoff from_;
};

class hostBench : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::unique_lock lock(infoMu);
      info = infoState{};
      info.myCOMPort = chip.slavePath();
    }
    failure err = serial.openCom();
    ASSERT_FALSE(err) << err->text;
    serial.link(s1, s2, s3, conv);
    conv.link(s1, s2, s3, serial);
    for (udpServer* s : {&s1, &s2, &s3}) {
      s->link(serial, conv);
      ASSERT_FALSE(s->listen());
    }
  }

  void TearDown() override {
    std::unique_lock lock(infoMu);
    info = infoState{};
  }

  static void setInfo(void (*change)(infoState&)) {
    std::unique_lock lock(infoMu);
    change(info);
  }

  // Sends `datagram` from `from` to `s`, and has `s` receive and handle it.
  void deliver(udpServer& s, udpPeer& from, const bytes& datagram) {
    from.sendTo(s.localPort(), datagram);
    s.receiveOne(buf);
  }

  // Every byte the chip has received since the last call. A marker packet written straight to
  // the port ends the reading, so nothing is waited for beyond what is already on its way.
  bytes chipReceived() {
    static const bytes marker = {0x61, 0x00, 0x04, 0x00, 0x7E, 0x7F, 0x7E, 0x7F};
    serial.write(marker);
    bytes got;
    while (got.size() < marker.size() ||
           !std::equal(marker.rbegin(), marker.rend(), got.rbegin())) {
      bytes more = chip.receive(1, 5s);
      if (more.empty()) {
        ADD_FAILURE() << "the chip's stream stopped before the marker";
        return got;
      }
      got.push_back(more[0]);
    }
    got.resize(got.size() - marker.size());
    return got;
  }

  ptyPair chip;
  serialEngine serial;
  ambeConversion conv;
  udpServer s1{"udpServer1", kChannel0, 0, info.ratep1};
  udpServer s2{"udpServer2", kChannel1, 0, info.ratep2};
  udpServer s3{"udpServer3", kChannel2, 0, info.ratep3};
  std::array<uint8_t, 4096> buf{};
};

}  // namespace duskvale::testing
