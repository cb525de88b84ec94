#include "startup/bridge.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "settings/config_check.h"
#include "settings/config_text.h"
#include "settings/info.h"
#include "startup/notify.h"
#include "startup/supervise.h"

namespace duskvale {

namespace {

constexpr std::string_view kCheckHint =
    "Hint: -check before the configuration file shows the settings in effect and the likely "
    "mistakes";

// How long lines still queued for the console may hold up the end of the process.
constexpr std::chrono::milliseconds kConsoleDrainLimit{500};

void openDebugLog(const std::string& configPath) {
  if (!shouldDebug()) return;
  std::string path;
  {
    readerLock lock(infoMu);
    path = info.logfile;
  }
  // A log that cannot be opened is not a reason to stop: the daemon runs without one, and says
  // so as -check would.
  if (path.empty()) {
    consoleLineAt(consolePriority::warning, logFileWarning(configPath, path, ""));
    return;
  }
  if (failure f = syslog.open(path)) {
    // The system's text alone: the warning names the file itself.
    const std::string said = "open " + path + ": ";
    const std::string why = f->text.starts_with(said) ? f->text.substr(said.size()) : f->text;
    consoleLineAt(consolePriority::warning, logFileWarning(configPath, path, why));
    return;
  }
  syslog.println("Starting Duskvale");
}

// The real port and sockets; the sockets on DUSKVALE.bindaddress when it names one (start-up
// has made sure that it is an address).
bridgePlatform daemonPlatform() {
  bridgePlatform platform;
  std::string text;
  {
    readerLock lock(infoMu);
    text = info.bindAddress;
  }
  if (const std::optional<ipAddress> a = parseAddress(text)) {
    in6_addr address{};
    std::memcpy(address.s6_addr, a->data(), a->size());
    platform.openSocket = [address](uint16_t port, std::unique_ptr<datagramSocket>& out) {
      return openUDPSocketOn(address, port, out);
    };
  }
  return platform;
}

}  // namespace

std::unique_ptr<bridge> buildBridge(const bridgePlatform& platform) {
  return std::make_unique<bridge>(platform);
}

void startBridge(bridge& b) {
  serialEngine* reader = &b.serial;
  std::thread([reader] { reader->run(); }).detach();
  for (int n = 1; n <= 3; ++n) {
    udpServer* u = &b.hosts.server(n);
    std::thread([u] { u->run(); }).detach();
  }
  b.control.writeDiscoverySequence();
}

void runBridge(const std::string& configPath) {
  openDebugLog(configPath);

  // Lives until the process ends; the threads run as long.
  std::unique_ptr<bridge> b = buildBridge(daemonPlatform());

  if (auto err = b->serial.openCom()) {
    consoleLine("Failed opening serial port:", err->text);
    // Most often a mistake in the file (a misspelt key leaves the path empty), which -check
    // names line by line.
    consoleLine(kCheckHint);
    std::exit(1);
  }

  // From here on no thread that carries voice waits for standard output.
  startConsoleThread();
  startBridge(*b);

  const serviceNotifier notifier = serviceNotifier::fromEnvironment();
  const int status = supervise(*b, defaultHooks(*b), notifier);

  // The other threads are still at work and are not stopped one by one: the process ends
  // under them, without running destructors that they might still need. Lines already queued
  // get a moment to reach standard output and the debug log first.
  drainConsole(kConsoleDrainLimit);
  syslog.drain(kConsoleDrainLimit);
  std::_Exit(status);
}

}  // namespace duskvale
