// The command line of duskvale-client. Pure; any thread may call it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/error.h"

namespace duskvale::client {

struct clientOptions {
  std::string command;             // info, encode, decode, transcode or status
  std::vector<std::string> files;  // the command's input and output files; status: the daemon
  std::string host = "127.0.0.1";
  uint16_t port = 2460;
  std::chrono::milliseconds timeout{3000};
  size_t window = 8;
  std::optional<std::array<uint8_t, 12>> rate;
  // The channel's software gains in dB, input then output, set before the command runs.
  struct gains {
    int8_t in = 0;
    int8_t out = 0;
  };
  std::optional<gains> gain;
  // The local address the client's socket is bound to before it sends; empty: the system's
  // choice. Lets an allow list be tried from the daemon's own machine (127.0.0.2, ::1).
  std::string source;
  // status: the daemon's query socket, in place of the one its name gives.
  std::string socket;
  bool help = false;
};

// Options may stand before or after the command, as "--name value" or "--name=value" ("--gain
// IN OUT" takes two values, the first of which may also follow an equals sign); "--" ends them. An error names what is wrong; `help` is set for -h/--help.
failure parseClientArgs(const std::vector<std::string>& args, clientOptions& out);

// The help text, for standard output (asked for) or standard error (after a mistake).
std::string clientUsage();

}  // namespace duskvale::client
