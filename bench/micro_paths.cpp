// The micro-benchmarks that end in a system call: a host speech packet from the reassembler to
// the write on the serial port (a pseudo-terminal), and a chip speech packet from the
// reassembler to the send to its host (a loopback socket). Each is one thread's whole work for
// one packet in the daemon, less the receive that brought the host's bytes; the chip's come from
// an in-memory port, a copy where a real read would be.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>

#include <benchmark/benchmark.h>

#include "bench/micro_parts.h"

namespace {

using namespace duskvale;
using duskvale::bench::daemonParts;
using duskvale::bench::drain;
using duskvale::bench::speech;

void hostPathToSerial(benchmark::State& state) {
  int master = -1, slave = -1;
  char name[64] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    state.SkipWithError("openpty failed");
    return;
  }
  {
    writerLock lock(infoMu);
    info.myCOMPort = name;
  }
  // The terminal is opened at the chip's rate as usual; the engine's own account of the line's
  // time, which keeps its writes to that rate, is off: the benchmark wants the work per packet,
  // not the wire time.
  daemonParts d;
  if (!d.openUnpaced()) {
    state.SkipWithError("cannot open the pty as the serial port");
    return;
  }
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  drain chip(master);
  const packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) d.server(2).converterControl(p);
  chip.stop();
  close(slave);
  close(master);
}
BENCHMARK(hostPathToSerial);

void chipPathToHost(benchmark::State& state) {
  daemonParts d(bench::replaying(speech(kDeviceSpeechPacketSize, kChannel1)));
  udpServer& server = d.server(2);
  if (!d.openUnpaced() || server.listen()) {
    state.SkipWithError("cannot open the in-memory port or listen");
    return;
  }
  int host = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.localPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t hello = 0;
  sendto(host, &hello, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  std::array<uint8_t, 4096> buf;
  server.receiveOne(buf);  // the host is now the server's client
  drain hostSide(host);
  for (auto _ : state) d.readStep();
  hostSide.stop();
  close(host);
}
BENCHMARK(chipPathToHost);

}  // namespace
