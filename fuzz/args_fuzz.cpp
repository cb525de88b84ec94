// Fuzzes the command-line reader, parseArgs, on the arguments after the program name.
//
// Written command lines: an input whose first byte is 0x01 lets the rest choose a command line
// and what it asks for: switches (-v, -version, one or two dashes, with or without a truth
// value) and -config values (separate or after "="), then either the end of the options (none
// left, "--", or a first positional followed by anything at all), or help, or one fault
// (an undefined option, a bad truth value, bad syntax, -config without its value). The result
// must be what was asked for: the version banner when a switch is left on, else the first
// positional as the path, else the last -config value, else "config.ini"; the usage listing
// with status 0 for help; the fault's line naming its option, then the listing, status 2.
//
// Any command line: every other input, split at its NUL bytes, is the list of arguments.
// Checked:
//   - the outcome is a run request, the usage listing with status 0, or status 2 with one
//     fault line and then the usage listing;
//   - a fault line is of a known kind and names an option, or an argument, that is there;
//   - help is asked for by an argument that says so, and a leading -h is always help;
//   - a version request is asked for by a switch and carries no path, and a leading switch
//     asks for it unless some switch is given a value; a path is "config.ini", an argument,
//     or the value after "-config=" in one;
//   - once a fault or help ends the reading, nothing after it matters;
//   - a -config put in front loses to any path the command line gives itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "startup/args.h"

namespace duskvale::fuzz {
namespace {

using argList = std::vector<std::string>;

const char kProgram[] = "duskvale";
const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
const char* const kKnown[] = {"check", "config", "v", "version", "h", "help"};

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// `s` with every byte outside printable ASCII as \xNN, for messages.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      out += std::string("\\x") + kHex[b >> 4] + kHex[b & 0x0F];
    }
  }
  return out;
}

std::string shown(const argList& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + shown(a) + "] ";
  return out;
}

// What a written command line asks for.
struct request {
  enum { run, version, help, fault } kind = run;
  std::string path = "config.ini";  // for run
  std::string faultStart;           // for fault: how its line starts
  std::string faultEnd;             // and how it ends
  bool exact = false;               // the line is faultStart and nothing else
};

class argsWriter {
 public:
  explicit argsWriter(FuzzedDataProvider& in) : in_(in) {}
  void write();

  argList args;
  request want;

 private:
  bool coin() { return in_.ConsumeBool(); }
  template <size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }
  std::string anything() {
    std::string s = in_.ConsumeRandomLengthString(12);
    std::erase(s, '\0');  // no argument of a real process holds one
    return s;
  }
  std::string dashes() { return coin() ? "-" : "--"; }

  void option();
  void end();
  bool faultOrHelp();

  FuzzedDataProvider& in_;
  bool v_ = false;
  bool version_ = false;
  std::optional<std::string> config_;
};

void argsWriter::option() {
  if (coin()) {
    bool shortName = coin();
    std::string arg = dashes() + (shortName ? "v" : "version");
    bool on = true;
    if (coin()) {
      on = coin();
      arg += std::string("=") + (on ? pick(kTrue) : pick(kFalse));
    }
    (shortName ? v_ : version_) = on;
    args.push_back(arg);
    return;
  }
  std::string value = anything();  // whatever it looks like, even "--" or "-v"
  if (coin()) {
    args.push_back(dashes() + "config=" + value);
  } else {
    args.push_back(dashes() + "config");
    args.push_back(value);
  }
  config_ = value;
}

// Help or a fault where the next option would be; false when the options just end.
bool argsWriter::faultOrHelp() {
  switch (in_.ConsumeIntegralInRange(0, 9)) {
    case 0: {
      args.push_back(dashes() + (coin() ? "h" : "help") + (coin() ? "=" + anything() : ""));
      want.kind = request::help;
      break;
    }
    case 1: {
      std::string name = anything();
      std::erase(name, '=');
      if (name.empty() || name[0] == '-') name.insert(0, 1, 'x');
      for (const char* known : kKnown) {
        if (name == known) name += 'x';
      }
      args.push_back(dashes() + name + (coin() ? "=" + anything() : ""));
      want = {request::fault, "", "flag provided but not defined: -" + name, "", true};
      break;
    }
    case 2: {
      std::string name = coin() ? "v" : "version";
      std::string value = anything();
      for (const char* const* list : {kTrue, kFalse}) {
        for (size_t i = 0; i < 6; ++i) {
          if (value == list[i]) value += "?";
        }
      }
      args.push_back(dashes() + name + "=" + value);
      want = {request::fault, "", "invalid boolean value ", " for -" + name + ": parse error"};
      break;
    }
    case 3: {  // -config as the last argument: nothing follows
      args.push_back(dashes() + "config");
      want = {request::fault, "", "flag needs an argument: -config", "", true};
      return true;
    }
    case 4: {
      std::string arg = std::string(coin() ? "---" : coin() ? "-=" : "--=") + anything();
      args.push_back(arg);
      want = {request::fault, "", "bad flag syntax: " + arg, "", true};
      break;
    }
    default:
      return false;
  }
  // What follows the end of the reading does not matter.
  for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) args.push_back(anything());
  return true;
}

// The options end: with no arguments left, at "--", or at the first positional argument.
void argsWriter::end() {
  std::optional<std::string> positional;
  int how = in_.ConsumeIntegralInRange(0, 2);
  if (how == 1) args.push_back("--");
  if (how != 0 && coin()) {
    positional = anything();
    // Without "--" a positional is an argument that is not an option: no dash, or "-" alone.
    if (how == 2 && positional->size() >= 2 && (*positional)[0] == '-') positional->insert(0, "p");
    args.push_back(*positional);
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) {
      std::string extra = anything();
      // A -check after the file (not after "--") is refused, not run: none is written here.
      const std::string_view bare =
          std::string_view(extra).substr(extra.starts_with("--") ? 2 : extra.starts_with("-"));
      if (how == 2 && extra.starts_with("-") && bare.starts_with("check") &&
          (bare.size() == 5 || bare[5] == '=')) {
        extra.insert(0, "p");
      }
      args.push_back(std::move(extra));
    }
  }
  if (v_ || version_) {
    want.kind = request::version;
  } else if (positional) {
    want.path = *positional;
  } else if (config_) {
    want.path = *config_;
  }
}

void argsWriter::write() {
  for (int n = in_.ConsumeIntegralInRange(0, 6); n > 0; --n) option();
  if (!faultOrHelp()) end();
}

void writtenCommandLine(const uint8_t* data, size_t size) {
  FuzzedDataProvider choices(data, size);
  argsWriter w(choices);
  w.write();
  const argsResult got = parseArgs(kProgram, w.args);
  const std::string usage = usageText(kProgram);
  const std::string where = " for " + shown(w.args);
  switch (w.want.kind) {
    case request::run:
      if (got.exitStatus || got.cmd.version || got.cmd.configPath != w.want.path) {
        fail("not a run with path '" + shown(w.want.path) + "'" + where);
      }
      break;
    case request::version:
      if (got.exitStatus || !got.cmd.version || !got.cmd.configPath.empty()) {
        fail("no version request" + where);
      }
      break;
    case request::help:
      if (got.exitStatus != 0 || got.diagnostics != usage) fail("no help" + where);
      break;
    case request::fault: {
      const std::string& d = got.diagnostics;
      bool listed = endsWith(d, "\n" + usage);
      std::string line = listed ? d.substr(0, d.size() - usage.size() - 1) : "";
      if (got.exitStatus != 2 || !listed || !startsWith(line, w.want.faultStart) ||
          !endsWith(line, w.want.faultEnd) || (w.want.exact && line != w.want.faultStart)) {
        fail("not the fault '" + shown(w.want.faultStart) + "..." + shown(w.want.faultEnd) +
             "' but '" + shown(d) + "'" + where);
      }
      break;
    }
  }
}

// Whether `arg` is option `name` with one or two dashes, bare or with "=value".
bool namesOption(std::string_view arg, std::string_view name) {
  for (std::string_view dash : {"-", "--"}) {
    if (!startsWith(arg, dash)) continue;
    std::string_view rest = arg.substr(dash.size());
    if (startsWith(rest, name) && (rest.size() == name.size() || rest[name.size()] == '=')) {
      return true;
    }
  }
  return false;
}

bool anyNames(const argList& args, std::string_view name) {
  for (const std::string& a : args) {
    if (namesOption(a, name)) return true;
  }
  return false;
}

// The fault line of a status-2 outcome: of a known kind, about something that is there.
void checkFaultLine(const argList& args, const std::string& line) {
  const std::string where = " for " + shown(args);
  const std::string undefined = "flag provided but not defined: -";
  const std::string needsValue = "flag needs an argument: -";
  const std::string badTruth = "invalid boolean value ";
  const std::string syntax = "bad flag syntax: ";
  const std::string misplaced = " given after the configuration file ";
  if (startsWith(line, undefined)) {
    std::string name = line.substr(undefined.size());
    for (const char* known : kKnown) {
      if (name == known) fail("a defined option called undefined: " + name);
    }
    // The name ends where a value would begin, at the first "=".
    if (name.empty() || name.find('=') != std::string::npos || !anyNames(args, name))
      fail("'" + shown(line) + "' names no argument" + where);
  } else if (startsWith(line, needsValue)) {
    if (line != needsValue + "config" || args.empty() || !namesOption(args.back(), "config") ||
        args.back().find('=') != std::string::npos) {
      fail("'" + shown(line) + "' without -config last" + where);
    }
  } else if (startsWith(line, badTruth)) {
    bool named = (endsWith(line, " for -v: parse error") && anyNames(args, "v")) ||
                 (endsWith(line, " for -version: parse error") && anyNames(args, "version")) ||
                 (endsWith(line, " for -check: parse error") && anyNames(args, "check"));
    if (!named) fail("'" + shown(line) + "' names no switch given a value" + where);
  } else if (startsWith(line, syntax)) {
    std::string arg = line.substr(syntax.size());
    bool given = false;
    for (const std::string& a : args) given = given || a == arg;
    size_t d = startsWith(arg, "--") ? 2 : 1;
    if (!given || !startsWith(arg, "-") || arg.size() <= d || (arg[d] != '-' && arg[d] != '=')) {
      fail("'" + shown(line) + "' names no argument of bad syntax" + where);
    }
  } else if (startsWith(line, "flag ") && line.find(misplaced) != std::string::npos) {
    // -check after the configuration file: a form of -check that was given after the file the
    // line names, both as given.
    bool named = false;
    for (size_t file = 0; file < args.size() && !named; ++file) {
      for (size_t flag = file + 1; flag < args.size() && !named; ++flag) {
        const std::string& f = args[flag];
        const size_t d = startsWith(f, "--") ? 2 : 1;
        const std::string bare = f.substr(std::min(d, f.size()));
        named = startsWith(f, "-") && (bare == "check" || startsWith(bare, "check=")) &&
                line == "flag " + f + misplaced + args[file] + ": options come first (" + f +
                            " " + args[file] + ")";
      }
    }
    if (!named) fail("'" + shown(line) + "' names no -check after the file" + where);
  } else {
    fail("an unknown kind of fault: '" + shown(line) + "'" + where);
  }
}

bool sameOutcome(const argsResult& a, const argsResult& b) {
  return a.exitStatus == b.exitStatus && a.diagnostics == b.diagnostics &&
         a.cmd.version == b.cmd.version && a.cmd.check == b.cmd.check &&
         a.cmd.configPath == b.cmd.configPath;
}

void checkRunRequest(const argList& args, const argsResult& got) {
  const std::string where = " for " + shown(args);
  if (got.cmd.version) {
    if (!got.cmd.configPath.empty()) fail("a version request with a path" + where);
    if (!anyNames(args, "v") && !anyNames(args, "version"))
      fail("a version request unasked" + where);
    return;
  }
  // A switch given first is on, and nothing turns it off unless some argument gives a
  // switch a value.
  bool switchFirst = !args.empty() &&
                     (namesOption(args[0], "v") || namesOption(args[0], "version")) &&
                     args[0].find('=') == std::string::npos;
  bool anyValue = false;
  for (const std::string& a : args) {
    anyValue = anyValue || ((namesOption(a, "v") || namesOption(a, "version")) &&
                            a.find('=') != std::string::npos);
  }
  if (switchFirst && !anyValue) fail("a leading " + args[0] + " without the banner" + where);
  const std::string& path = got.cmd.configPath;
  bool given = path == "config.ini";
  for (const std::string& a : args) {
    given = given || a == path || a == "-config=" + path || a == "--config=" + path;
  }
  if (!given) fail("the path '" + shown(path) + "' is no argument" + where);
}

void anyCommandLine(const argList& args) {
  const argsResult got = parseArgs(kProgram, args);
  const std::string usage = usageText(kProgram);
  const std::string where = " for " + shown(args);
  if (got.exitStatus == 0) {
    bool asked = anyNames(args, "h") || anyNames(args, "help");
    if (got.diagnostics != usage || !asked) fail("status 0 without help asked for" + where);
  } else if (got.exitStatus == 2) {
    const std::string& d = got.diagnostics;
    if (!endsWith(d, "\n" + usage)) fail("a fault without the usage listing after it" + where);
    checkFaultLine(args, d.substr(0, d.size() - usage.size() - 1));
  } else if (got.exitStatus) {
    fail("exit status " + std::to_string(*got.exitStatus) + where);
  } else {
    if (!got.diagnostics.empty()) fail("a run request with diagnostics" + where);
    checkRunRequest(args, got);
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help") &&
      got.exitStatus != 0) {
    fail("a leading " + args[0] + " is not help" + where);
  }

  // Reading ends at a fault or at help: an argument after it, even one that would be a fault
  // of its own, changes nothing. A missing -config value is the one fault that a later
  // argument mends.
  bool needsValue = startsWith(got.diagnostics, "flag needs an argument: ");
  if (got.exitStatus && !needsValue) {
    argList longer = args;
    longer.push_back("-config");
    if (!sameOutcome(parseArgs(kProgram, longer), got)) {
      fail("an argument after the end of the reading changed the outcome" + where);
    }
  }

  // A -config in front is overridden by every path given later.
  argList behind = {"-config", "front.ini"};
  behind.insert(behind.end(), args.begin(), args.end());
  const argsResult b = parseArgs(kProgram, behind);
  bool same = b.exitStatus == got.exitStatus && b.cmd.version == got.cmd.version;
  bool pathKept = b.cmd.configPath == got.cmd.configPath ||
                  (b.cmd.configPath == "front.ini" && got.cmd.configPath == "config.ini");
  if (!same || (!got.exitStatus && !pathKept)) {
    fail("a -config in front changed more than the default path" + where);
  }
}

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1 && data[0] == 0x01) {
    writtenCommandLine(data + 1, size - 1);
    return 0;
  }
  argList args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) {
    for (size_t start = 0;;) {
      size_t nul = in.find('\0', start);
      args.emplace_back(in.substr(start, nul - start));
      if (nul == std::string_view::npos) break;
      start = nul + 1;
    }
  }
  anyCommandLine(args);
  return 0;
}
