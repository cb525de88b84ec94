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
  std::string command;             // info, encode, decode or transcode
  std::vector<std::string> files;  // the command's input and output files
  std::string host = "127.0.0.1";
  uint16_t port = 2460;
  std::chrono::milliseconds timeout{3000};
  size_t window = 8;
  std::optional<std::array<uint8_t, 12>> rate;
  bool help = false;
};

// Options may stand before or after the command, as "--name value" or "--name=value"; "--"
// ends them. An error names what is wrong; `help` is set for -h/--help.
failure parseClientArgs(const std::vector<std::string>& args, clientOptions& out);

// The help text, for standard output (asked for) or standard error (after a mistake).
std::string clientUsage();

}  // namespace duskvale::client
