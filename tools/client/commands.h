// The commands of duskvale-client: each talks to one channel server and returns the exit
// status (0 done, 1 failed). Messages go to standard error, results to standard output.
//
// Single-threaded: main calls one command.
#pragma once

#include "tools/client/options.h"

namespace duskvale::client {

int runCommand(const clientOptions& options);

}  // namespace duskvale::client
