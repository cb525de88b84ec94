// The micro-benchmarks of one data packet's whole road through the daemon's objects with the
// system calls taken out: the serial port and the hosts' sockets are sinks that keep nothing,
// and the line is not paced. What is left is the daemon's own per-packet work (reassembly,
// conversion, gain, locks, the counting of traffic), which a real port or socket would hide
// under its system call. One benchmark also takes a datagram in through a real socket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/micro_parts.h"
#include "health/counters.h"

namespace {

using namespace duskvale;
using duskvale::bench::speech;

// Receives one empty datagram from a host at 127.0.0.1, then nothing; a send goes nowhere.
class sinkSocket final : public datagramSocket {
 public:
  std::optional<datagramIn> receive(std::span<uint8_t>) override {
    if (greeted_) return std::nullopt;
    greeted_ = true;
    datagramIn in;
    in.from.sin6_family = AF_INET6;
    in.from.sin6_port = htons(40001);
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &in.from.sin6_addr);
    return in;
  }
  void sendTo(std::span<const uint8_t> d, const udpAddress&, const udpAddress&) override {
    benchmark::DoNotOptimize(d.data());
  }
  void shutdown() override {}
  uint16_t localPort() const override { return 1; }

 private:
  bool greeted_ = false;
};

// The daemon's bridge with its three servers on sink sockets and its port an in-memory one
// at an unpaced line, whose every read delivers `fromChip`; udpServer2 is listening.
struct sinkParts {
  explicit sinkParts(packet fromChip = {})
      : d(bench::replaying(std::move(fromChip)),
          [](uint16_t, std::unique_ptr<datagramSocket>& out) -> failure {
            out = std::make_unique<sinkSocket>();
            return std::nullopt;
          }) {
    ok = d.openUnpaced() && !d.server(2).listen();
  }
  ~sinkParts() {
    writerLock lock(infoMu);
    info = infoState{};
  }
  bench::daemonParts d;
  bool ok = false;
};

// A host speech packet through the server's reassembler, the input gain and the conversion to
// the write on the port.
void hostPacketToChip(benchmark::State& state) {
  sinkParts s;
  if (!s.ok) return state.SkipWithError("cannot open the sinks");
  const packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) s.d.server(2).converterControl(p);
}
BENCHMARK(hostPacketToChip);

// One speech packet each way on channel 0x41, as a host's frame and the chip's answer to it:
// host to chip as above, then the chip's packet through the device-side reassembler, the
// conversion and the output gain to the send to the host.
void roundTripOnSinks(benchmark::State& state) {
  sinkParts s(speech(kDeviceSpeechPacketSize, kChannel1));
  if (!s.ok) return state.SkipWithError("cannot open the sinks");
  const packet fromHost = speech(kHostSpeechPacketSize);
  udpServer& server = s.d.server(2);
  std::array<uint8_t, 4096> buf;
  server.receiveOne(buf);  // the sink's one datagram: the host becomes the client
  for (auto _ : state) {
    server.converterControl(fromHost);
    s.d.readStep();
  }
}
BENCHMARK(roundTripOnSinks);

// One datagram from a host on a real loopback socket: the send, then the server's receive
// step (the receive, the allow list, the client, the reassembler). The packet's type is one
// the server drops, so the step ends at the dispatch.
void datagramIn(benchmark::State& state) {
  bench::daemonParts d;
  udpServer& server = d.server(2);
  if (server.listen()) return state.SkipWithError("cannot listen");
  const int host = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.localPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const packet p = speech(kHostSpeechPacketSize, -1, 0x03);
  std::array<uint8_t, 4096> buf;
  for (auto _ : state) {
    sendto(host, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    server.receiveOne(buf);
  }
  close(host);
}
BENCHMARK(datagramIn);

// What the counting alone costs one data packet each way: the counters of both directions,
// the two clock readings and the answer into the minute's histogram.
void countingAlone(benchmark::State& state) {
  channelCounts& c = channelCounters(kChannel1);
  for (auto _ : state) {
    count(c.datagramsIn);
    count(c.packetsToChip);
    const auto wrote = std::chrono::steady_clock::now();
    const auto now = std::chrono::steady_clock::now();
    c.roundTrip.measured(now - wrote, now);
    count(c.answersToHost);
  }
  resetCounters();
}
BENCHMARK(countingAlone);

}  // namespace
