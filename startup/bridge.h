// Bridge assembly: builds the serial engine, the channel servers, the frame converter and
// device control, wired to each other at construction, opens the serial port, starts the
// threads, discovers the chip and supervises it until the process is told to end.
//
// This is the one place that knows every concrete part: the serial side (device/) and the UDP
// side (host/) meet only through the links of voice/links.h that it hands over here.
//
// Building and starting are separate steps so that tests can build the very same wiring on an
// in-memory port and sockets and drive it from their own thread (tests/support/rig.h).
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "device/device_control.h"
#include "device/serial_engine.h"
#include "device/serial_port.h"
#include "host/channel_servers.h"
#include "host/datagram_socket.h"
#include "host/udp_server.h"
#include "voice/conversion.h"

namespace duskvale {

// How the bridge reaches the outside world: the chip's serial port and the hosts' sockets.
struct bridgePlatform {
  portOpener openPort = openTermiosPort;
  socketOpener openSocket = openUDPSocket;
};

// The parts of a running daemon. They refer to each other by plain references, handed over
// as each is built, and none owns another; the bridge owns them all and must outlive every
// thread that uses them. The members are built in the order they are declared: a part may be
// given a reference to one declared after it, which it keeps but does not use until the
// threads start.
struct bridge {
  explicit bridge(const bridgePlatform& platform)
      : serial(control, platform.openPort),
        hosts(serial.hostsWay(), conv, platform.openSocket),
        conv(serial.hostsWay(), hosts),
        control(serial, conv) {}
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  serialEngine serial;    // the port, its reader and writers; the way to the chip
  channelServers hosts;   // udpServer1 to 3 (channels 0x40 to 0x42); the way to the hosts
  ambeConversion conv;    // framing both ways, and routing of what the chip sends back
  deviceControl control;  // discovery, the chip's watch and its control replies

  // The packet threads that startBridge started and that have taken their footing (name,
  // priority, heap arena); each adds 1 once, before its loop.
  std::atomic<int> packetThreadsStarted{0};
};

// Builds the bridge (ports from info, under its read lock). Opens nothing. Start-up thread
// only.
std::unique_ptr<bridge> buildBridge(const bridgePlatform& platform);

// Starts the serial reader and then the three channel servers, each on a thread of its own
// that runs as long as the process, without waiting for any of them; then writes the discovery
// sequence to the chip. The serial port must be open (openCom). Each thread first names itself
// ("serial reader", "udpServer1" to "udpServer3") and, with `rtPriority` above 0, enters the
// real-time policy at that priority (startup/realtime.h), which the caller has found permitted,
// and then keeps to the one CPU all of them share (keepOnPacketCpu).
void startBridge(bridge& b, int rtPriority = 0);

// Runs on the start-up thread after the configuration has loaded from `configPath`: opens the
// debug log when debugging is on (saying so, in -check's words, when it cannot), builds the
// bridge on the real serial port and sockets, opens the port, starts the console thread and
// the bridge (its packet threads at info.rtPriority when that is above 0 and permitted, then
// the memory locked; a refusal of either is said once and the daemon runs on without), and
// then supervises it (startup/supervise.h). Never returns: ends the process with status 1 when
// the serial port cannot be opened (with a line that suggests -check) or no UDP port can be
// served, and with status 0 after SIGTERM or SIGINT. The signals must have been blocked
// (prepareProcess). `daemonName` labels the metrics file with the serial device (see
// daemonName in startup/supervise.h).
[[noreturn]] void runBridge(const std::string& configPath, const std::string& daemonName);

}  // namespace duskvale
