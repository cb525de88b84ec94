// The daemon's entry point: read the command line, then either print the version banner, or
// check the configuration, or load it and hand over to bridge assembly, which never returns.
#include <string>
#include <vector>

#include "debuglog/console.h"
#include "settings/config.h"
#include "settings/config_check.h"
#include "settings/config_text.h"
#include "settings/info.h"
#include "startup/args.h"
#include "startup/bridge.h"
#include "startup/realtime.h"
#include "startup/signals.h"
#include "startup/supervise.h"

namespace {

using namespace duskvale;

// The configuration check: the settings in effect, then the lines that are probably mistakes;
// status 0 when the daemon would start and serve with the file.
int checkConfiguration(const std::string& path) {
  const checkReport report = checkConfig(path);
  for (const checkReport::line& l : report.lines) {
    consoleLineAt(
        l.level == checkReport::severity::error || l.level == checkReport::severity::unserved
            ? consolePriority::fault
        : l.level == checkReport::severity::warning ? consolePriority::warning
                                                    : consolePriority::information,
        l.text);
  }
  // What only the system can say: whether the packet threads would get their priority. A
  // refusal is a warning, as at start: the daemon runs and serves without.
  if (!report.lines.empty() && report.lines.front().level == checkReport::severity::setting) {
    int32_t priority = 0;
    {
      readerLock lock(infoMu);
      priority = info.rtPriority;
    }
    if (priority > 0) {
      if (failure refused = realtimePermitted(priority)) {
        consoleLineAt(consolePriority::warning, std::string(kRealtimeRefused) + " " +
                                                    realtimeRefusedDetails(priority, *refused));
      }
    }
  }
  return report.passes() ? 0 : 1;
}

// The warnings of -check, one console line each, and its lines on channels that would never
// be served (the daemon serves the others). Its other errors are left out: each of them ends
// start-up with a line of the daemon's own, or is said by it as it happens.
void sayConfigWarnings(const std::string& path) {
  for (const checkReport::line& l : reviewConfig(path, false).lines) {
    if (l.level == checkReport::severity::warning) consoleLineAt(consolePriority::warning, l.text);
    if (l.level == checkReport::severity::unserved) consoleLineAt(consolePriority::fault, l.text);
  }
}

// Allow-list values were given, but none is an address: the list refuses every sender.
bool refusesEveryHost() {
  readerLock lock(infoMu);
  return info.allowedIPs.size() == 1 && info.allowedIPs[0] == kNoSender;
}

// A bind address that is no address: listening on every address instead would open what the
// operator meant to close, so the daemon does not start.
failure bindAddressProblem() {
  std::string text;
  {
    readerLock lock(infoMu);
    text = info.bindAddress;
  }
  if (text.empty() || parseAddress(text)) return std::nullopt;
  return error{"DUSKVALE.bindaddress is not an IP address: " + text};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace duskvale;
  // Before anything is opened or any thread started.
  prepareProcess();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  argsResult parsed = parseArgs(argc > 0 ? argv[0] : "duskvale", args);
  if (parsed.exitStatus) {
    writeStandardError(parsed.diagnostics);
    return *parsed.exitStatus;
  }
  if (parsed.cmd.version) {
    consoleLine(versionBanner());
    return 0;
  }
  if (parsed.cmd.check) return checkConfiguration(parsed.cmd.configPath);
  if (failure err = parseConfig(parsed.cmd.configPath)) {
    consoleLine("Failed loading config:", err->text);
    return 1;
  }
  // The daemon starts all the same; what it skips without a word is said here, in -check's
  // words (an unusable allowfrom value among them).
  sayConfigWarnings(parsed.cmd.configPath);
  if (refusesEveryHost())
    consoleLine("No usable SECURITY.allowfrom address: every host is refused");
  if (failure err = bindAddressProblem()) {
    consoleLine("Failed loading config:", err->text);
    return 1;
  }
  runBridge(parsed.cmd.configPath, daemonName(parsed.cmd.configPath));
}
