#include "startup/bridge.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "device/serial_engine.h"
#include "host/udp_server.h"
#include "settings/info.h"
#include "voice/conversion.h"

namespace duskvale {

namespace {

void openDebugLog() {
  if (!shouldDebug()) return;
  std::string path;
  {
    std::shared_lock lock(infoMu);
    path = info.logfile;
  }
  // A log that cannot be opened is not a reason to stop: the daemon runs without one.
  if (!syslog.open(path)) syslog.println("Starting Duskvale");
}

}  // namespace

void runBridge() {
  openDebugLog();

  std::unique_ptr<udpServer> u1, u2, u3;
  {
    std::shared_lock lock(infoMu);
    u1 = newUDPServer("udpServer1", kChannel0, info.udpPort1, info.ratep1);
    u2 = newUDPServer("udpServer2", kChannel1, info.udpPort2, info.ratep2);
    u3 = newUDPServer("udpServer3", kChannel2, info.udpPort3, info.ratep3);
  }

  auto conv = std::make_unique<ambeConversion>();
  std::unique_ptr<serialEngine> serial = newSerialEngine();
  conv->link(*u1, *u2, *u3, *serial);
  serial->link(*u1, *u2, *u3, *conv);

  if (auto err = serial->openCom()) {
    consoleLine("Failed opening serial port:", err->text);
    std::exit(1);
  }

  u1->link(*serial, *conv);
  u2->link(*serial, *conv);
  u3->link(*serial, *conv);

  // The objects above live until the process ends; the threads run as long.
  serialEngine* reader = serial.get();
  std::thread([reader] { reader->run(); }).detach();
  for (udpServer* u : {u1.get(), u2.get(), u3.get()}) std::thread([u] { u->run(); }).detach();

  serial->writeDiscoverySequence();

  // Nothing left for this thread to do. No signal is handled, so pause() only ever returns if
  // a signal is ignored-and-interrupting, in which case it simply waits again.
  for (;;) pause();
}

}  // namespace duskvale
