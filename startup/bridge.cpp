#include "startup/bridge.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "debuglog/console.h"
#include "debuglog/log.h"
#include "settings/check_logfile.h"
#include "health/report.h"
#include "settings/config_check.h"
#include "settings/config_text.h"
#include "settings/info.h"
#include "startup/notify.h"
#include "startup/realtime.h"
#include "startup/query_socket.h"
#include "startup/reload.h"
#include "startup/status.h"
#include "startup/version.h"
#include "startup/supervise.h"

namespace duskvale {

namespace {

constexpr std::string_view kCheckHint =
    "Hint: -check before the configuration file shows the settings in effect and the likely "
    "mistakes";

// How long lines still queued for the console may hold up the end of the process.
constexpr std::chrono::milliseconds kConsoleDrainLimit{500};
// How long start-up waits for the packet threads to take their footing before it locks the
// memory (they do so at once; the limit only keeps a stuck start from holding up the rest).
constexpr std::chrono::seconds kPacketThreadsStartLimit{2};
constexpr int kPacketThreads = 4;  // the serial reader and udpServer1 to 3

// The footing of a thread that carries packets, taken first thing on it: its name (as
// "top -H" and "Thread stalled:" show it), the real-time policy when `rtPriority` is above 0
// (start-up has made sure it is permitted), and a heap arena of its own, made now so that the
// memory lock that follows covers it too (a thread's first allocation makes its arena).
void enterPacketPath(bridge& b, const char* name, int rtPriority) {
  pthread_setname_np(pthread_self(), name);
  if (rtPriority > 0) {
    if (failure refused = enterRealtime(rtPriority)) {
      // Permitted a moment ago on a probe thread, so this hardly ever shows; said once.
      static std::atomic_flag said;
      if (!said.test_and_set()) {
        consoleLine(kRealtimeRefused, realtimeRefusedDetails(rtPriority, *refused));
      }
    } else {
      // The packet threads hand each frame to one another: on one CPU, no hand-off wakes a
      // second one. Where it fails (a CPU set changed under the daemon) the thread runs where
      // the kernel puts it, as at normal priority: slower by a wake-up now and then.
      (void)keepOnPacketCpu();
    }
  }
  void* volatile first = std::malloc(64);
  std::free(first);
  b.packetThreadsStarted.fetch_add(1);
}

// The priority the packet threads are to run at: info.rtPriority when the system permits it,
// else 0, said once on the console. Start-up thread.
int permittedPriority() {
  int32_t priority = 0;
  {
    readerLock lock(infoMu);
    priority = info.rtPriority;
  }
  if (priority <= 0) return 0;
  if (failure refused = realtimePermitted(priority)) {
    consoleLine(kRealtimeRefused, realtimeRefusedDetails(priority, *refused));
    return 0;
  }
  return priority;
}

// Once the packet threads have their stacks and heap arenas: every page the process maps now
// stays in memory once touched. A refusal is said once; the daemon runs on without.
void lockPacketPathMemory(const bridge& b) {
  const auto until = std::chrono::steady_clock::now() + kPacketThreadsStartLimit;
  while (b.packetThreadsStarted.load() < kPacketThreads &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (failure refused = lockMemory()) {
    consoleLine(kMemoryNotLocked, memoryNotLockedDetails(*refused));
  }
}

void openDebugLog(const std::string& configPath) {
  if (!shouldDebug()) return;
  std::string path;
  int32_t maxMiB = 0;
  {
    readerLock lock(infoMu);
    path = info.logfile;
    maxMiB = info.logMaxMiB;
  }
  syslog.setMaxBytes(static_cast<uint64_t>(maxMiB) << 20);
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

void startBridge(bridge& b, int rtPriority) {
  bridge* parts = &b;
  std::thread([parts, rtPriority] {
    enterPacketPath(*parts, "serial reader", rtPriority);
    parts->serial.run();
  }).detach();
  for (int n = 1; n <= 3; ++n) {
    std::thread([parts, n, rtPriority] {
      udpServer& u = parts->hosts.server(n);
      enterPacketPath(*parts, u.name.c_str(), rtPriority);
      u.run();
    }).detach();
  }
  b.control.writeDiscoverySequence();
}

void runBridge(const std::string& configPath, const std::string& daemonName) {
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const std::string startedAt = wallClockText();
  const double startedSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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

  // From here on no thread that carries voice waits for standard output. The console thread
  // (like the debug log's writer) is started from this thread, at normal priority, and stays
  // there.
  startConsoleThread();
  // The query socket lives in the runtime directory the service manager names, as the metrics
  // file does. It is open before the chip is asked for anything, so whoever sees the daemon's
  // first lines can already ask it what it is doing.
  statusReporter reporter(*b, daemonName, configPath, startedAt, started);
  auto query = std::make_unique<querySocket>(
      [&reporter](std::string_view request) { return reporter.answer(request); });
  bool queryOpen = false;
  if (const std::string dir = runtimeDirectory(std::getenv("RUNTIME_DIRECTORY")); !dir.empty()) {
    if (failure f = query->open(dir)) {
      consoleLine("Query socket not opened; duskvale-client status cannot ask this daemon:",
                  f->text);
    } else {
      query->start();
      queryOpen = true;
    }
  }
  const int rtPriority = permittedPriority();
  startBridge(*b, rtPriority);
  if (rtPriority > 0) lockPacketPathMemory(*b);

  const serviceNotifier notifier = serviceNotifier::fromEnvironment();
  metricsLabels labels{daemonName, {}};
  {
    readerLock lock(infoMu);
    labels.device = info.myCOMPort;
  }
  for (int n = 1; n <= 3; ++n) labels.ports[static_cast<size_t>(n - 1)] = b->hosts.server(n).port;
  labels.version = DUSKVALE_VERSION;
  labels.startTimeSeconds = startedSeconds;
  supervisionHooks hooks = defaultHooks(*b, labels);
  hooks.onHup = [configPath] {
    for (const reloadLine& l : reloadConfig(configPath)) consoleLineAt(l.priority, l.text);
  };
  if (queryOpen) {
    // The query's readings of the line are taken with the metrics'.
    hooks.everyFewSeconds = [metrics = hooks.everyFewSeconds, &reporter] {
      if (metrics) metrics();
      reporter.sampleLine();
    };
    reporter.sampleLine();
  }
  const int status = supervise(*b, hooks, notifier);
  query.reset();  // its socket file goes with it

  // The other threads are still at work and are not stopped one by one: the process ends
  // under them, without running destructors that they might still need. Lines already queued
  // get a moment to reach standard output and the debug log first.
  drainConsole(kConsoleDrainLimit);
  syslog.drain(kConsoleDrainLimit);
  std::_Exit(status);
}

}  // namespace duskvale
