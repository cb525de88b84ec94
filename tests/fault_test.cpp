// Fault and load tests of the real daemon: floods of datagrams, datagrams beyond the receive
// buffer, junk and odd splits from the chip. Everything runs on loopback, bounded in count and
// time; the test plays the chip on a pseudo-terminal.
//
// The flood tests print what they measured (datagrams sent, answer latencies, frames lost)
// and assert only generous bounds: timing on a shared machine is not a test result.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "packet/reassembler.h"
#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tests/support/udp.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const bytes kRateRequest = {0x61, 0x00, 0x01, 0x00, 0x0A};
const bytes kRateAck = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};

double msSince(clock::time_point t) {
  return std::chrono::duration<double, std::milli>(clock::now() - t).count();
}

// Plays the chip on the master side of a pty, on a thread of its own: every data packet the
// daemon writes is sent straight back (the chip "echoes" it on the same channel), every
// control packet is kept for the test to look at. A host's initialisation (a control packet
// that opens with its channel) is answered as the chip answers it; the daemon's discovery is
// not, so the daemon takes it for a chip not yet found and sends nothing else of its own. The stream is split by the chip's rules, with
// room for the longest packet the daemon writes; every byte they throw away is a framing fault.
class echoChip {
 public:
  explicit echoChip(ptyPair& pty) : pty_(pty), thread_([this] { loop(); }) {}
  ~echoChip() { stop(); }

  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<bytes> controls() {
    std::lock_guard lock(mu_);
    return controls_;
  }
  size_t echoed() const { return echoed_; }
  uint64_t framingFaults() const { return faults_; }

 private:
  void loop() {
    uint8_t buf[8192];
    while (!stopping_) {
      pollfd p{pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n <= 0) continue;
      reasm_.feed(std::span<const uint8_t>(buf, static_cast<size_t>(n)),
                  [this](std::span<const uint8_t> pkt) { take(bytes(pkt.begin(), pkt.end())); });
      faults_ = reasm_.discarded();
    }
  }

  void take(bytes pkt) {
    if (pkt[3] == 0x00) {
      if (pkt.size() > kHeaderSize && isChannel(pkt[kHeaderSize])) writeAll(controlReply(pkt));
      std::lock_guard lock(mu_);
      controls_.push_back(std::move(pkt));
    } else {
      writeAll(pkt);
      ++echoed_;
    }
  }

  // The chip's reply to a control packet: each field's code in order, with a status byte of 0
  // after all but a channel field, up to a field whose length is not known.
  static bytes controlReply(const bytes& pkt) {
    bytes reply = {0x61, 0x00, 0x00, 0x00};
    for (size_t i = kHeaderSize; i < pkt.size();) {
      const uint8_t code = pkt[i];
      reply.push_back(code);
      if (!isChannel(code)) reply.push_back(0x00);
      const std::optional<size_t> len = fieldValueLength(code);
      if (!len) break;
      i += 1 + *len;
    }
    const size_t body = reply.size() - kHeaderSize;
    reply[1] = static_cast<uint8_t>(body >> 8);
    reply[2] = static_cast<uint8_t>(body);
    return reply;
  }

  void writeAll(const bytes& pkt) {
    size_t off = 0;
    while (off < pkt.size()) {
      ssize_t n = ::write(pty_.master(), pkt.data() + off, pkt.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  ptyPair& pty_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> echoed_{0};
  std::atomic<uint64_t> faults_{0};
  chipLineReassembler reasm_;  // the chip thread's only
  std::mutex mu_;
  std::vector<bytes> controls_;  // guarded by mu_
  std::thread thread_;
};

// A raw UDP sender on a loopback address, for floods: send errors are counted, not failures.
class floodSender {
 public:
  explicit floodSender(const char* address) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
  }
  ~floodSender() { close(fd_); }
  bool send(uint16_t port, const bytes& d) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(d.size());
  }

 private:
  int fd_ = -1;
};

struct latencies {
  std::vector<double> ms;
  int lost = 0;
  void print(const char* who) const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    if (s.empty()) {
      std::printf("[ figures  ] %s: no answers, %d lost\n", who, lost);
      return;
    }
    std::printf("[ figures  ] %s: %zu answered, %d lost; latency ms min %.2f median %.2f "
                "p99 %.2f max %.2f\n",
                who, s.size(), lost, s.front(), s[s.size() / 2], s[s.size() * 99 / 100],
                s.back());
  }
  double worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

class faultTest : public ::testing::Test, protected daemonOnChip {
 protected:
  // Asks for the rate acknowledgement on `port`, resending every 250 ms, and returns the time
  // from the first send to the answer, or nothing after `limit`.
  static std::optional<double> rateRoundTrip(udpPeer& host, uint16_t port,
                                             std::chrono::milliseconds limit = 2s) {
    while (host.receive(0ms)) {
    }  // a late answer to an earlier resend
    auto t0 = clock::now();
    while (clock::now() - t0 < limit) {
      host.sendTo(port, kRateRequest);
      auto until = clock::now() + 250ms;
      while (clock::now() < until) {
        auto got = host.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - clock::now() + 1ms));
        if (got && *got == kRateAck) return msSince(t0);
      }
    }
    return std::nullopt;
  }

  void expectStillRunning() { EXPECT_FALSE(daemon->wait(0ms)) << "the daemon ended"; }

};

// Junk (and packets that would reach the chip if they were let in) from 127.0.0.2, outside the
// allow list, at up to 40 000 datagrams a second on all three ports for 5 seconds; meanwhile
// the allowed host on 127.0.0.1 keeps asking server 1 for its rate acknowledgement.
TEST_F(faultTest, FloodFromARefusedSenderLeavesTheAllowedHostServed) {
  start("[SECURITY]\nallowfrom = 127.0.0.1\n");
  echoChip player(chip);
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0}, failed{0};
  std::thread outsider([&] {
    floodSender s("127.0.0.2");
    std::mt19937 rng(7);
    const bytes tempting[] = {kRateRequest, {0x61, 0x00, 0x01, 0x00, 0x30}, {0x61, 0x00, 0x00, 0x01}};
    auto t0 = clock::now();
    for (long i = 0; i < 200000 && clock::now() - t0 < 5s; ++i) {
      bytes d = tempting[i % 3];
      if (i % 4 == 3) d.assign(rng() % 600, static_cast<uint8_t>(rng()));
      (s.send(ports[static_cast<size_t>(i % 3)], d) ? sent : failed)++;
      if (i % 40 == 39) std::this_thread::sleep_until(t0 + (i + 1) * 25us);
    }
    flooding = false;
  });

  udpPeer host("127.0.0.1");
  latencies answers;
  while (flooding) {
    if (auto ms = rateRoundTrip(host, ports[0])) {
      answers.ms.push_back(*ms);
    } else {
      ++answers.lost;
    }
    std::this_thread::sleep_for(50ms);
  }
  outsider.join();
  std::printf("[ figures  ] refused sender: %ld datagrams sent (%ld refused by the kernel)\n",
              sent.load(), failed.load());
  answers.print("allowed host's rate request");
  EXPECT_GT(sent.load(), 1000);
  EXPECT_EQ(answers.lost, 0);
  EXPECT_LT(answers.worst(), 1000.0);

  // Only the allowed host's requests reached the chip: one initialisation packet each (a
  // resent request adds one), nothing from the refused sender.
  std::this_thread::sleep_for(200ms);
  player.stop();
  // The daemon asks a silent chip for its product ID again now and then, and probes it: those
  // are its own (5 and 8 bytes), not the hosts'.
  std::vector<bytes> controls;
  for (bytes& c : player.controls()) {
    if (c.size() != 5 && c.size() != 8) controls.push_back(std::move(c));
  }
  EXPECT_GE(controls.size(), answers.ms.size());
  for (const bytes& c : controls) {
    ASSERT_EQ(c.size(), 37u);
    EXPECT_EQ(c[4], 0x40);
  }
  EXPECT_EQ(player.echoed(), 0u);
  EXPECT_EQ(player.framingFaults(), 0u);
  expectStillRunning();
}

// Host A floods channel 0x40 with channel data as fast as it can (at most 200 000 datagrams,
// 4 seconds); hosts B and C keep one frame each in flight on 0x41 and 0x42, and the chip echoes
// every data packet back on its channel.
TEST_F(faultTest, FloodOnOneChannelLeavesTheOtherChannelsCarrying) {
  start();
  echoChip player(chip);
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0};
  std::thread flooder([&] {
    floodSender a("127.0.0.1");
    bytes frame = {0x61, 0x00, 0x10, 0x01};
    frame.resize(20, 0xA5);
    auto t0 = clock::now();
    for (long i = 0; i < 200000 && clock::now() - t0 < 4s; ++i) {
      if (a.send(ports[0], frame)) ++sent;
    }
    flooding = false;
  });

  auto carry = [&](const char* address, uint16_t port, latencies& out) {
    udpPeer host(address);
    for (uint32_t seq = 0; flooding; ++seq) {
      bytes frame = {0x61, 0x00, 0x05, 0x01, static_cast<uint8_t>(seq >> 24),
                     static_cast<uint8_t>(seq >> 16), static_cast<uint8_t>(seq >> 8),
                     static_cast<uint8_t>(seq), static_cast<uint8_t>(port)};
      auto t0 = clock::now();
      host.sendTo(port, frame);
      bool back = false;
      while (!back && clock::now() - t0 < 2s) {
        auto got = host.receive(100ms);
        back = got && *got == frame;  // a late echo of an earlier frame is skipped
      }
      if (back) {
        out.ms.push_back(msSince(t0));
      } else {
        ++out.lost;
      }
    }
  };
  latencies b, c;
  std::thread tb([&] { carry("127.0.0.1", ports[1], b); });
  std::thread tc([&] { carry("::1", ports[2], c); });
  flooder.join();
  tb.join();
  tc.join();
  player.stop();

  std::printf("[ figures  ] flooding host: %ld datagrams sent on channel 0x40; chip echoed %zu "
              "data packets in all\n",
              sent.load(), player.echoed());
  b.print("channel 0x41 frames");
  c.print("channel 0x42 frames");
  EXPECT_GT(sent.load(), 1000);
  EXPECT_GE(b.ms.size(), 10u);
  EXPECT_GE(c.ms.size(), 10u);
  EXPECT_EQ(b.lost, 0);
  EXPECT_EQ(c.lost, 0);
  EXPECT_LT(b.worst(), 1000.0);
  EXPECT_LT(c.worst(), 1000.0);
  EXPECT_EQ(player.framingFaults(), 0u);
  expectStillRunning();
}

// Only the first 4096 bytes of a datagram are taken. Each datagram holds an even run of zero
// bytes (thrown away two at a time) and then a rate request placed around byte 4096. The chip
// never answers, so the daemon's search for it may come in between: it is skipped.
TEST_F(faultTest, DatagramsBeyond4096BytesAreCutThere) {
  start();
  udpPeer host;
  const bytes request6 = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};        // 6 bytes
  const bytes request7 = {0x61, 0x00, 0x03, 0x00, 0x0A, 0x00, 0x00};  // 7 bytes
  // 4090 zero bytes, then `tail`; sized once, so the request lands at byte 4091.
  auto afterZeros = [](const bytes& tail) {
    bytes d(4090 + tail.size(), 0x00);
    std::copy(tail.begin(), tail.end(), d.begin() + 4090);
    return d;
  };

  // 4096 bytes: the request ends on the last byte taken.
  bytes d = afterZeros(request6);
  host.sendTo(ports[0], d);
  EXPECT_EQ(host.receive(), kRateAck);
  EXPECT_EQ(nextHostPacket(chip).size(), 37u);

  // 4097 bytes: the request's last byte is the 4097th, so it is cut and the request waits.
  d = afterZeros(request7);
  host.sendTo(ports[0], d);
  EXPECT_FALSE(host.receive(300ms));
  // The next datagram comes later than a packet's rest may, and begins with a whole request:
  // the cut request is dropped, and the whole one is answered.
  host.sendTo(ports[0], {0x61, 0x00, 0x01, 0x00, 0x0A});
  EXPECT_EQ(host.receive(), kRateAck);
  EXPECT_EQ(nextHostPacket(chip).size(), 37u);
  EXPECT_FALSE(host.receive(100ms));

  // 65507 bytes, the most UDP carries: after the request at 4090, packets that would all be
  // forwarded to the chip if they were read.
  d = afterZeros(request6);
  while (d.size() + 5 <= 65507) d.insert(d.end(), {0x61, 0x00, 0x01, 0x00, 0x30});
  d.resize(65507, 0x00);
  host.sendTo(ports[0], d);
  EXPECT_EQ(host.receive(), kRateAck);
  EXPECT_EQ(nextHostPacket(chip).size(), 37u);
  EXPECT_TRUE(hostPacketsUntilQuiet(chip, 300ms).empty());
  EXPECT_FALSE(host.receive(100ms));

  // A valid packet afterwards still works.
  host.sendTo(ports[0], {0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC});
  EXPECT_EQ(nextHostPacket(chip), (bytes{0x61, 0x00, 0x04, 0x01, 0x40, 0xAA, 0xBB, 0xCC}));
  expectStillRunning();
}

// Makes `host` the client of the server on `port`: its rate request is answered and the chip
// gets the initialisation packet.
void becomeClient(udpPeer& host, uint16_t port, ptyPair& chip) {
  host.sendTo(port, kRateRequest);
  ASSERT_EQ(host.receive(), kRateAck);
  ASSERT_EQ(nextHostPacket(chip).size(), 37u);
}

// Bytes that cannot start a packet, headers too long for the buffer, packets that never
// complete and a packet of an unknown type, then valid packets: the valid ones get through.
TEST_F(faultTest, ChipJunkAndOverlongPacketsAreSkipped) {
  start();
  udpPeer b;
  becomeClient(b, ports[1], chip);

  std::mt19937 rng(11);
  bytes junk;
  for (int i = 0; i < 500; ++i) {
    auto x = static_cast<uint8_t>(rng());
    junk.push_back(x == 0x61 ? 0x60 : x);
  }
  chip.send(junk);
  chip.send({0x61, 0x05, 0x61, 0x02, 0x00});  // lengths of 1280 and more: dropped at once
  for (uint8_t lengthLow : {0x47, 0xFF}) {    // lengths 327 and 511: 331 bytes absorbed
    bytes overlong = {0x61, 0x01, lengthLow, 0x01};
    overlong.resize(331, 0x61);               // even start bytes inside are only absorbed
    chip.send(overlong);
  }
  chip.send({0x61, 0x00, 0x02, 0x07, 0x41, 0xAA});  // type 7
  EXPECT_EQ(daemon->readLine(), "Serial parse issue");

  // The chip confirms channel 0x41, so its control reply goes to B as well.
  chip.send({0x61, 0x00, 0x01, 0x00, 0x41});
  chip.send({0x61, 0x00, 0x04, 0x01, 0x41, 0xAA, 0xBB, 0xCC});
  chip.send({0x61, 0x00, 0x02, 0x00, 0x0A, 0x00});
  EXPECT_EQ(b.receive(), (bytes{0x61, 0x00, 0x03, 0x01, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(b.receive(), (bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00}));
  EXPECT_FALSE(b.receive(200ms));
  EXPECT_TRUE(hostPacketsUntilQuiet(chip, 200ms).empty());
  expectStillRunning();
}

// The chip's answers arrive one byte per read, or many packets in one read.
TEST_F(faultTest, ChipPacketsSplitIntoBytesOrMergedArriveWhole) {
  start();
  udpPeer hosts[3] = {udpPeer("127.0.0.1"), udpPeer("127.0.0.1"), udpPeer("::1")};
  for (int i = 0; i < 3; ++i) becomeClient(hosts[i], ports[static_cast<size_t>(i)], chip);

  bytes speech = {0x61, 0x01, 0x43, 0x02, 0x40, 0x00, 0xA0};
  for (int i = 0; i < 320; ++i) speech.push_back(static_cast<uint8_t>(i));
  for (uint8_t b : speech) {
    chip.send({b});
    std::this_thread::sleep_for(200us);
  }
  auto got = hosts[0].receive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 326u);
  EXPECT_EQ(bytes(got->begin() + 4, got->end()), bytes(speech.begin() + 5, speech.end()));

  // 90 data packets for the three channels in one write.
  bytes merged;
  for (uint8_t i = 0; i < 90; ++i) {
    merged.insert(merged.end(), {0x61, 0x00, 0x03, 0x01, static_cast<uint8_t>(0x40 + i % 3), i, 0xEE});
  }
  chip.send(merged);
  for (uint8_t i = 0; i < 90; ++i) {
    auto d = hosts[i % 3].receive();
    ASSERT_TRUE(d) << "packet " << int(i);
    EXPECT_EQ(*d, (bytes{0x61, 0x00, 0x02, 0x01, i, 0xEE})) << "packet " << int(i);
  }
  for (auto& h : hosts) EXPECT_FALSE(h.receive(100ms));
  expectStillRunning();
}

}  // namespace
}  // namespace duskvale::testing
