// The command line of the daemon and its version banner.
//
// Options come first; they end at the first argument that does not start with a dash, at a lone
// "-", or at "--" (which is dropped). Every option may be written with one dash or two:
//   -config <path> / -config=<path>   configuration file (default "config.ini")
//   -v, -version [=<bool>]            print the version banner and exit
//   -check [=<bool>]                  check the configuration, print it and exit
// The first positional argument, if any, is the configuration path and overrides -config;
// further positional arguments are ignored, but for a form of -check among them, which is a
// command-line error (unless "--" ended the options): the check asked for would otherwise be a
// daemon started. -h / -help ask for the usage listing.
//
// Used by main on the start-up thread only; everything here is a plain function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskvale {

// What the daemon was asked to do.
struct commandLine {
  std::string configPath = "config.ini";  // empty when the version was asked for
  bool version = false;                   // -v or -version on
  bool check = false;                     // -check on (and no version asked for)
};

// The outcome of reading the command line: either go on with `cmd`, or write `diagnostics`
// to standard error and end the process with `exitStatus` (2 for a bad command line, 0 when
// the usage listing was asked for).
struct argsResult {
  commandLine cmd;
  std::optional<int> exitStatus;
  std::string diagnostics;  // the fault line, if any, then the usage listing
};

// Reads `args`, the arguments after the program name; `program` is argv[0] as invoked, for
// the usage listing.
argsResult parseArgs(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:", one entry per option and one for the positional configuration path,
// each line ending in a newline.
std::string usageText(std::string_view program);

// The two lines of the version banner, without a final newline: "Duskvale <version>", then
// "build <revision>, <compiler>, <target architecture>".
std::string versionBanner();

// Writes `text` to standard error as it is, in as few writes as the pipe allows.
void writeStandardError(std::string_view text);

}  // namespace duskvale
