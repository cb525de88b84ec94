// Fuzzes the command-line reader: the input, split at its NUL bytes, is the list of arguments
// after the program name.
//
// Checked: the result is a run request whose configuration path is the one the option rules
// give (a plain model of them below), a version request with an empty path, or an exit with
// status 0 (the usage listing, asked for) or 2 (a fault line, then the usage listing).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "startup/args.h"

namespace duskvale::fuzz {
namespace {

struct expected {
  std::optional<int> exit;
  bool version = false;
  std::string path = "config.ini";
};

// A switch's explicit value: true or false in the usual spellings, else nothing.
std::optional<bool> truth(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

expected model(const std::vector<std::string>& args) {
  expected e;
  bool v = false, version = false;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {2};
    ++i;
    size_t eq = name.find('=');
    std::optional<std::string> value;
    if (eq != std::string::npos) value = name.substr(eq + 1), name.resize(eq);
    if (name == "v" || name == "version") {
      std::optional<bool> on = value ? truth(*value) : true;
      if (!on) return {2};
      (name == "v" ? v : version) = *on;
    } else if (name == "config") {
      if (!value && i == args.size()) return {2};
      e.path = value ? *value : args[i++];
    } else if (name == "h" || name == "help") {
      return {0};
    } else {
      return {2};
    }
  }
  if (i < args.size()) e.path = args[i];
  e.version = v || version;
  if (e.version) e.path.clear();
  return e;
}

bool startsWith(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale;
using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) {
    for (size_t start = 0;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  const argsResult got = parseArgs("duskvale", args);
  const expected want = model(args);
  const std::string usage = usageText("duskvale");

  if (got.exitStatus) {
    const int st = *got.exitStatus;
    if (st != 0 && st != 2) fail("an exit status other than 0 or 2: " + std::to_string(st));
    if (want.exit != st) fail("exit status " + std::to_string(st) + " where the rules give another");
    if (st == 0 && got.diagnostics != usage) fail("-h without the bare usage listing");
    if (st == 2) {
      // The fault line names the option as given, so a name holding a newline spans lines:
      // what is checked is the kind of fault up front and the whole listing after it.
      const std::string& d = got.diagnostics;
      if (d.size() <= usage.size() || d.compare(d.size() - usage.size(), usage.size(), usage) != 0 ||
          d[d.size() - usage.size() - 1] != '\n') {
        fail("a command-line fault without its line and the usage listing: " + d);
      }
      if (!startsWith(d, "flag provided but not defined: -") &&
          !startsWith(d, "flag needs an argument: -") && !startsWith(d, "bad flag syntax: ") &&
          !startsWith(d, "invalid boolean value ")) {
        fail("an unknown kind of fault line: " + d);
      }
    }
    return 0;
  }
  if (want.exit) fail("a run request where the rules give exit " + std::to_string(*want.exit));
  if (got.cmd.version != want.version) fail("the version request differs from the rules");
  if (got.cmd.version && !got.cmd.configPath.empty()) fail("a version request with a path");
  // A run request may carry an empty path only when one was given (-config= or an empty
  // argument); start-up then fails to open it and ends with status 1.
  if (got.cmd.configPath != want.path) {
    fail("configuration path '" + got.cmd.configPath + "' where the rules give '" + want.path + "'");
  }
  return 0;
}
