// Bridge assembly: builds and links the channel servers, the frame converter and the serial
// engine, opens the serial port, starts the threads, discovers the chip and supervises it until
// the process is told to end.
//
// Building and starting are separate steps so that tests can build the very same wiring on an
// in-memory port and sockets and drive it from their own thread (tests/support/rig.h).
#pragma once

#include <memory>

#include "device/serial_engine.h"
#include "device/serial_port.h"
#include "host/datagram_socket.h"
#include "host/udp_server.h"
#include "voice/conversion.h"

namespace duskvale {

// The five objects of a running daemon. They refer to each other by plain references and none
// owns another; the bridge owns them all and must outlive every thread that uses them.
struct bridge {
  std::unique_ptr<udpServer> u1;  // "udpServer1", channel 0x40
  std::unique_ptr<udpServer> u2;  // "udpServer2", channel 0x41
  std::unique_ptr<udpServer> u3;  // "udpServer3", channel 0x42
  std::unique_ptr<ambeConversion> conv;
  std::unique_ptr<serialEngine> serial;
};

// How the bridge reaches the outside world: the chip's serial port and the hosts' sockets.
struct bridgePlatform {
  portOpener openPort = openTermiosPort;
  socketOpener openSocket = openUDPSocket;
};

// Builds udpServer 1, 2 and 3 (ports and rate slots from info, under its read lock), the
// converter and the serial engine, and links each to the others. Opens nothing. Start-up
// thread only.
std::unique_ptr<bridge> buildBridge(const bridgePlatform& platform);

// Starts the serial reader and then the three channel servers, each on a thread of its own
// that runs as long as the process, without waiting for any of them; then writes the discovery
// sequence to the chip. The serial port must be open (openCom).
void startBridge(bridge& b);

// Runs on the start-up thread after the configuration has loaded: opens the debug log when
// debugging is on, builds the bridge on the real serial port and sockets, opens the port,
// starts the console thread and the bridge, and then supervises it (startup/supervise.h). Never
// returns: ends the process with status 1 when the serial port cannot be opened or no UDP
// port can be served, and with status 0 after SIGTERM or SIGINT. The signals must have been blocked (prepareProcess).
[[noreturn]] void runBridge();

}  // namespace duskvale
