// The micro-benchmarks that end in a system call: a host speech packet from the reassembler to
// the write on the serial port (a pseudo-terminal), and a chip speech packet from the
// reassembler to the send to its host (a loopback socket). Each is one thread's whole work for
// one packet in the daemon, less the read or receive that brought the bytes.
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
  // The engine keeps its writes to the line's rate by its own account of the line's time; the
  // benchmark wants the work per packet, not the wire time, so the account is off (a baud rate
  // of 0) while the terminal itself is opened at the chip's rate as usual.
  int32_t baud;
  {
    writerLock lock(infoMu);
    info.myCOMPort = name;
    baud = info.mySerialBaudRate;
    info.mySerialBaudRate = 0;
  }
  daemonParts d([baud](const std::string& path, int32_t, std::unique_ptr<serialPort>& out) {
    return openTermiosPort(path, baud, out);
  });
  const failure opened = d.engine->openCom();
  {
    writerLock lock(infoMu);  // read by openCom only
    info.mySerialBaudRate = baud;
  }
  if (opened) {
    state.SkipWithError("cannot open the pty as the serial port");
    return;
  }
  termios t{};
  tcgetattr(master, &t);
  cfmakeraw(&t);
  tcsetattr(master, TCSANOW, &t);
  drain chip(master);
  const packet p = speech(kHostSpeechPacketSize);
  for (auto _ : state) d.servers[1]->converterControl(p);
  chip.stop();
  close(slave);
  close(master);
}
BENCHMARK(hostPathToSerial);

void chipPathToHost(benchmark::State& state) {
  daemonParts d;
  udpServer& server = *d.servers[1];
  if (server.listen()) {
    state.SkipWithError("cannot listen");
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
  const packet p = speech(kDeviceSpeechPacketSize, kChannel1);
  for (auto _ : state) d.engine->decodeBytes(p);
  hostSide.stop();
  close(host);
}
BENCHMARK(chipPathToHost);

}  // namespace
