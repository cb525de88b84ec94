// duskvale-client: checks a vocoder chip through a running duskvale (see --help).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/client/commands.h"
#include "tools/client/options.h"

int main(int argc, char** argv) {
  using namespace duskvale::client;
  std::vector<std::string> args(argv + 1, argv + argc);
  clientOptions options;
  if (auto err = parseClientArgs(args, options)) {
    std::fprintf(stderr, "duskvale-client: %s\n\n%s", err->text.c_str(), clientUsage().c_str());
    return 2;
  }
  // Must come before runCommand: on help the parser returns early with no command set, and
  // runCommand takes any name it does not recognise for transcode, which needs two files.
  if (options.help) {
    std::fputs(clientUsage().c_str(), stdout);
    return 0;
  }
  return runCommand(options);
}
