// duskvale-client status: asks a daemon on this machine, through its query socket, what it is
// doing, and prints the answer. Single-threaded, like every command.
#pragma once

#include <string>
#include <vector>

#include "settings/error.h"
#include "tools/client/options.h"

namespace duskvale::client {

// The query socket to ask: `socket` when given; else that of the instance `name`
// (<runDir>/duskvale-NAME/query.sock); else the plain service's (<runDir>/duskvale/query.sock)
// when it is there, or else the one instance's whose socket is. Several instances and no name:
// an error that lists their names.
failure querySocketPath(const std::string& socket, const std::string& name,
                        const std::string& runDir, std::string& path);

// Asks the daemon at `path` for its status within `timeout` and returns its answer, or an error
// that says what to do about it.
failure askStatus(const std::string& path, std::chrono::milliseconds timeout, std::string& out);

int status(const clientOptions& o);

}  // namespace duskvale::client
