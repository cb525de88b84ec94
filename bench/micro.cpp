// duskvale-microbench: the daemon's per-packet work, one packet per iteration, in ns.
//
// The parts are the daemon's own bridge (bench/micro_parts.h). The reassembly benchmarks feed
// one whole packet byte by byte, as the daemon does, with a routing that ends the packet's road
// right after the reassembler (a host packet of an unknown type, a chip packet for no channel),
// so they measure the reassembler, its copy of the packet and the dispatch; the chip's packet
// comes in by the serial reader's own step, a read of an in-memory port. The "path" benchmarks
// take a packet all the way to the system call that ends its road in the daemon (the write to
// the serial port, the send to the host), on a real pseudo-terminal and a real loopback socket
// drained by a helper thread.
#include <chrono>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "bench/micro_parts.h"
#include "debuglog/log.h"
#include "voice/gain.h"

namespace {

using namespace duskvale;
using duskvale::bench::daemonParts;
using duskvale::bench::speech;

constexpr int8_t kMinus6dB = -6;

void hostReassembly(benchmark::State& state) {
  daemonParts d;
  // Type 0x03 is dropped at the dispatch: everything before it is the reassembler's.
  const packet p = speech(kHostSpeechPacketSize, -1, 0x03);
  for (auto _ : state) d.server(2).converterControl(p);
}
BENCHMARK(hostReassembly);

void chipReassembly(benchmark::State& state) {
  // Channel field 0x43 names no channel server: dropped right after the reassembler. The read
  // step adds the copy of the packet out of the in-memory port, as a read would.
  daemonParts d(bench::replaying(speech(kDeviceSpeechPacketSize, 0x43)));
  if (!d.openUnpaced()) return state.SkipWithError("cannot open the in-memory port");
  for (auto _ : state) d.readStep();
}
BENCHMARK(chipReassembly);

void convertToDevice(benchmark::State& state) {
  const packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(withChannel(p, kChannel1));
}
BENCHMARK(convertToDevice);

void convertToHost(benchmark::State& state) {
  const packet p = speech(kDeviceSpeechPacketSize, kChannel1);
  for (auto _ : state) benchmark::DoNotOptimize(withoutChannel(p));
}
BENCHMARK(convertToHost);

// The input gain is the sampler with the server's gainIn, as the server applies it; the output
// gain is the same sample loop with the gain the converter asks for. Argument: the gain in dB.
void inputGain(benchmark::State& state) {
  daemonParts d;
  udpServer& server = d.server(1);
  server.setGains(static_cast<int8_t>(state.range(0)), 0);
  packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(sampler(p, server.gainIn()));
}
BENCHMARK(inputGain)->Arg(0)->Arg(kMinus6dB);

void outputGain(benchmark::State& state) {
  packet p = speech(kHostSpeechPacketSize);
  const auto gain = static_cast<int8_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sampler(p, gain));
}
BENCHMARK(outputGain)->Arg(0)->Arg(kMinus6dB);

// Asked twice per frame (once per datagram in, once per packet out), under infoMu shared; with
// two threads both at it, as the server and the reader thread are.
void debugFlag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(shouldDebug());
}
BENCHMARK(debugFlag)->Threads(1)->Threads(2);

void hexDump(benchmark::State& state) {
  const packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) benchmark::DoNotOptimize(hexBytes(p));
}
BENCHMARK(hexDump);

// What a debug line costs the thread that logs a packet: the copy into the log's queue (the
// writer thread makes the hex dump and writes to /dev/null). The queue is let drain, untimed,
// every 256 lines, so that lines are queued rather than dropped (the share dropped is
// reported).
void logPacket(benchmark::State& state) {
  const packet p = speech(kHostSpeechPacketSize);
  static logger log;
  static const bool opened = !log.open("/dev/null");
  if (!opened) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const uint64_t droppedBefore = log.dropped();
  int n = 0;
  for (auto _ : state) {
    log.printHex({"To host ", "udpServer1", " :"}, p);
    if (++n % 256 == 0) {
      state.PauseTiming();
      log.drain(std::chrono::seconds(1));
      state.ResumeTiming();
    }
  }
  state.counters["dropped"] = benchmark::Counter(
      static_cast<double>(log.dropped() - droppedBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK(logPacket);

}  // namespace

BENCHMARK_MAIN();
