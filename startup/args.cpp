#include "startup/args.h"

#include <unistd.h>

#include <cerrno>

#include "startup/version.h"

namespace duskvale {

namespace {

struct optionInfo {
  const char* name;
  const char* typeWord;  // empty for a switch
  const char* help;
  const char* defaultValue;  // shown in the listing when not null
};

// In the order of the usage listing (alphabetical).
const optionInfo kOptions[] = {
    {"check", "", "check the configuration, print the settings in effect and exit", nullptr},
    {"config", "string", "path to configuration file", "config.ini"},
    {"v", "", "print version and exit", nullptr},
    {"version", "", "print version and exit", nullptr},
};

std::optional<bool> parseTruth(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// `s` in double quotes with quotes, backslashes and control bytes escaped, so that a value
// with a newline or an escape sequence cannot garble the terminal.
std::string quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0x0F];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Walks the options one argument at a time. `next` is the index of the first argument not yet
// taken; when the walk ends it is the index of the first positional argument.
struct optionWalker {
  explicit optionWalker(const std::vector<std::string>& a) : args(a) {}

  const std::vector<std::string>& args;
  size_t next = 0;
  commandLine cmd;
  bool v = false;
  bool version = false;
  bool check = false;
  bool helpAsked = false;
  bool endedByDashes = false;  // "--" ended the options: what follows is meant as it is
  std::string fault;  // the error line; set when the walk ends on a fault

  bool step();  // false once the options have ended, a fault was met or help was asked for
  bool setOption(const std::string& name, bool hasValue, const std::string& value);
};

bool optionWalker::step() {
  if (next >= args.size()) return false;
  const std::string& arg = args[next];
  if (arg.size() < 2 || arg[0] != '-') return false;  // a lone "-" or the first positional
  size_t dashes = arg[1] == '-' ? 2 : 1;
  if (arg.size() == 2 && dashes == 2) {  // "--" ends the options and is dropped
    ++next;
    endedByDashes = true;
    return false;
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fault = "bad flag syntax: " + arg;
    return false;
  }
  ++next;
  size_t eq = name.find('=');
  bool hasValue = eq != std::string::npos;
  std::string value = hasValue ? name.substr(eq + 1) : "";
  if (hasValue) name.resize(eq);
  return setOption(name, hasValue, value);
}

bool optionWalker::setOption(const std::string& name, bool hasValue, const std::string& value) {
  if (name == "v" || name == "version" || name == "check") {
    std::optional<bool> on = hasValue ? parseTruth(value) : true;
    if (!on) {
      fault = "invalid boolean value " + quoted(value) + " for -" + name + ": parse error";
      return false;
    }
    (name == "v" ? v : name == "version" ? version : check) = *on;
    return true;
  }
  if (name == "config") {
    if (hasValue) {
      cmd.configPath = value;
    } else if (next < args.size()) {
      cmd.configPath = args[next++];  // the next argument, whatever it looks like
    } else {
      fault = "flag needs an argument: -" + name;
      return false;
    }
    return true;
  }
  if (name == "h" || name == "help") {
    helpAsked = true;
    return false;
  }
  fault = "flag provided but not defined: -" + name;
  return false;
}

// Whether `arg` is a form of -check ("-check", "--check", "-check=false", ...).
bool isCheckFlag(std::string_view arg) {
  if (arg.starts_with("--")) {
    arg.remove_prefix(2);
  } else if (arg.starts_with("-")) {
    arg.remove_prefix(1);
  } else {
    return false;
  }
  return arg == "check" || arg.starts_with("check=");
}

// -check after the configuration file is no option any more: the daemon would start where a
// check was asked for, and take the device from a running one. The fault line, or empty.
std::string misplacedCheck(const optionWalker& w) {
  if (w.endedByDashes) return {};
  for (size_t i = w.next + 1; i < w.args.size(); ++i) {
    if (isCheckFlag(w.args[i])) {
      return "flag " + w.args[i] + " given after the configuration file " + w.args[w.next] +
             ": options come first (" + w.args[i] + " " + w.args[w.next] + ")";
    }
  }
  return {};
}

}  // namespace

argsResult parseArgs(std::string_view program, const std::vector<std::string>& args) {
  optionWalker w(args);
  while (w.step()) {
  }
  argsResult r;
  if (w.helpAsked) {
    r.exitStatus = 0;
    r.diagnostics = usageText(program);
    return r;
  }
  // With the version asked for nothing is read or started, whatever follows.
  if (w.fault.empty() && w.next < args.size() && !w.v && !w.version) w.fault = misplacedCheck(w);
  if (!w.fault.empty()) {
    r.exitStatus = 2;
    r.diagnostics = w.fault + "\n" + usageText(program);
    return r;
  }
  r.cmd = w.cmd;
  if (w.next < args.size()) r.cmd.configPath = args[w.next];
  r.cmd.version = w.v || w.version;
  r.cmd.check = w.check && !r.cmd.version;
  if (r.cmd.version) r.cmd.configPath.clear();
  return r;
}

std::string usageText(std::string_view program) {
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const optionInfo& o : kOptions) {
    std::string line = std::string("  -") + o.name;
    if (o.typeWord[0] != '\0') line += std::string(" ") + o.typeWord;
    // A short switch keeps its help on the same line; everything else gets its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.help;
    if (o.defaultValue != nullptr) line += " (default " + quoted(o.defaultValue) + ")";
    out += line + "\n";
  }
  // The positional path is no option, but a reader of the listing looks for it here.
  out +=
      "  file\n    \tconfiguration file, the first argument that is no option; overrides "
      "-config\n";
  return out;
}

std::string versionBanner() {
  return "Duskvale " DUSKVALE_VERSION "\nbuild " DUSKVALE_GIT_REVISION ", " DUSKVALE_COMPILER
         ", " DUSKVALE_TARGET_ARCH;
}

void writeStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace duskvale
