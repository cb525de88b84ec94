// The daemon's entry point: read the command line, then either print the version banner or
// load the configuration and hand over to bridge assembly, which never returns.
#include <string>
#include <vector>

#include "debuglog/console.h"
#include "settings/config.h"
#include "startup/args.h"
#include "startup/bridge.h"
#include "startup/signals.h"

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
  std::vector<std::string> unusable;
  if (failure err = parseConfig(parsed.cmd.configPath, &unusable)) {
    consoleLine("Failed loading config:", err->text);
    return 1;
  }
  for (const std::string& value : unusable) {
    consoleLine("Ignoring SECURITY.allowfrom, not an IP address:", value);
  }
  runBridge();
}
