// The documents against the program: every console text that the manual page lists is one
// that the daemon's code can print, and the manual's OPTIONS are the options of the usage
// listing. The manual is read as troff source: fixed text is set in bold (.B, and the bold
// halves of .BI, .BR, .IB and .RB), what varies in italics or roman.
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "settings/config.h"
#include "settings/info.h"
#include "startup/args.h"
#include "tools/chipsim/chipsim.h"
#include "tools/client/options.h"

namespace duskvale::testing {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The arguments of a troff request line, quoted or not, with \- and \e made plain.
std::vector<std::string> requestArgs(const std::string& line) {
  std::vector<std::string> out;
  size_t at = line.find(' ');
  while (at != std::string::npos && at < line.size()) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at >= line.size()) break;
    std::string arg;
    if (line[at] == '"') {
      const size_t end = line.find('"', at + 1);
      arg = line.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      at = end == std::string::npos ? end : end + 1;
    } else {
      const size_t end = line.find(' ', at);
      arg = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end;
    }
    for (size_t i; (i = arg.find("\\-")) != std::string::npos;) arg.replace(i, 2, "-");
    for (size_t i; (i = arg.find("\\e")) != std::string::npos;) arg.replace(i, 2, "\\");
    out.push_back(arg);
  }
  return out;
}

// The bold parts of a font request line (.B, .BI, .BR, .IB, .RB); none for other lines.
std::vector<std::string> boldParts(const std::string& line) {
  const std::string request = line.substr(0, line.find(' '));
  std::vector<std::string> args = requestArgs(line);
  if (request == ".B") {
    std::string all;
    for (const std::string& a : args) all += (all.empty() ? "" : " ") + a;
    return {all};
  }
  size_t first;
  if (request == ".BI" || request == ".BR") {
    first = 0;
  } else if (request == ".IB" || request == ".RB") {
    first = 1;
  } else {
    return {};
  }
  std::vector<std::string> out;
  for (size_t i = first; i < args.size(); i += 2) out.push_back(args[i]);
  return out;
}

std::string trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" ");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" ") - b + 1);
}

// The lines of section `name` of the manual page.
std::vector<std::string> section(const std::vector<std::string>& page, const std::string& name) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : page) {
    if (l.rfind(".SH ", 0) == 0)
      in = trimmed(l.substr(4)) == name || l.substr(4) == "\"" + name + "\"";
    else if (in)
      out.push_back(l);
  }
  return out;
}

// Every string literal of the daemon's own sources (not the tests, not the tools), with the
// simple escapes undone.
std::vector<std::string> daemonLiterals() {
  std::vector<std::string> out;
  for (const char* dir :
       {"startup", "settings", "debuglog", "device", "host", "health", "voice", "packet"}) {
    for (const auto& e : fs::directory_iterator(fs::path(DUSKVALE_SOURCE_DIR) / dir)) {
      const std::string name = e.path().filename().string();
      if (name.find("_test") != std::string::npos) continue;
      if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
      const std::string text = fileText(e.path());
      for (size_t at = 0; (at = text.find('"', at)) != std::string::npos;) {
        if (at > 0 && text[at - 1] == '\'') {  // the character '"'
          ++at;
          continue;
        }
        std::string literal;
        size_t i = at + 1;
        for (; i < text.size() && text[i] != '"' && text[i] != '\n'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[++i];
            literal += c == 'n' ? '\n' : c == 't' ? '\t' : c;
          } else {
            literal += text[i];
          }
        }
        out.push_back(literal);
        at = i + 1;
      }
    }
  }
  return out;
}

std::vector<std::string> page(const std::string& name) {
  return lines(fileText(fs::path(DUSKVALE_SOURCE_DIR) / "docs" / name));
}

const std::vector<std::string>& manualPage() {
  static const std::vector<std::string> daemonPage = page("duskvale.8");
  return daemonPage;
}

// The options a manual page's OPTIONS section describes: the words starting with "-" in the
// bold parts of each entry after a .TP; the entry of a positional argument (.I) by its name.
std::set<std::string> manualOptions(const std::vector<std::string>& manual) {
  std::set<std::string> out;
  const std::vector<std::string> options = section(manual, "OPTIONS");
  EXPECT_FALSE(options.empty()) << "no OPTIONS section";
  for (size_t i = 0; i + 1 < options.size(); ++i) {
    if (options[i] != ".TP") continue;
    const std::string& entry = options[i + 1];
    if (entry.rfind(".I ", 0) == 0) {
      out.insert(trimmed(entry.substr(3)));
      continue;
    }
    for (const std::string& part : boldParts(entry)) {
      for (std::string word : requestArgs(".X " + part)) {
        if (!word.empty() && word.back() == ',') word.pop_back();
        if (word.rfind("-", 0) == 0) out.insert(word);
      }
    }
  }
  return out;
}

// The options a tool's --help lists: each line that starts with two blanks and a dash names
// them up to its first word that is no option ("  -h, --help", "  --port PORT  ...").
std::set<std::string> helpOptions(const std::string& help) {
  std::set<std::string> out;
  for (const std::string& l : lines(help)) {
    if (l.rfind("  -", 0) != 0) continue;
    std::istringstream words(l);
    for (std::string w; words >> w;) {
      if (!w.empty() && w.back() == ',') w.pop_back();
      if (w.rfind("-", 0) != 0) break;
      out.insert(w);
    }
  }
  return out;
}

// Each message of CONSOLE MESSAGES is the line after a .TP or .TQ at the top level (the list
// of serial-port errors inside .RS/.RE holds the operating system's texts too); each bold part
// of it must be in some literal of the code.
TEST(docsTest, EveryConsoleTextOfTheManualIsOneTheCodeCanPrint) {
  const std::vector<std::string> literals = daemonLiterals();
  const std::vector<std::string> messages = section(manualPage(), "CONSOLE MESSAGES");
  ASSERT_FALSE(messages.empty()) << "no CONSOLE MESSAGES section";
  int depth = 0, checked = 0;
  for (size_t i = 0; i + 1 < messages.size(); ++i) {
    if (messages[i] == ".RS") ++depth;
    if (messages[i] == ".RE") --depth;
    if (depth != 0 || (messages[i] != ".TP" && messages[i] != ".TQ")) continue;
    for (const std::string& part : boldParts(messages[i + 1])) {
      const std::string fixed = trimmed(part);
      if (fixed.empty()) continue;
      bool found = false;
      for (const std::string& l : literals) found = found || l.find(fixed) != std::string::npos;
      EXPECT_TRUE(found) << "the manual's \"" << fixed << "\" (" << messages[i + 1]
                         << ") is printed nowhere in the code";
      ++checked;
    }
  }
  EXPECT_GT(checked, 25);
}

// The usage listing's entries ("  -config string", "  -v\t...", "  file") against the
// manual's OPTIONS, where -h and -help are the listing itself.
TEST(docsTest, TheUsageListingMatchesTheManualsOptions) {
  std::set<std::string> listed;
  for (const std::string& l : lines(usageText("duskvale"))) {
    if (l.rfind("  ", 0) != 0 || l.rfind("    ", 0) == 0) continue;
    listed.insert(l.substr(2, l.find_first_of(" \t", 2) - 2));
  }
  listed.insert({"-h", "-help"});
  EXPECT_EQ(manualOptions(manualPage()), listed);
}

// The listing is the one option it does not list; the manual must not claim otherwise.
TEST(docsTest, TheManualSaysWhatTheUsageListingLeavesOut) {
  const std::vector<std::string> options = section(manualPage(), "OPTIONS");
  std::string text;
  for (const std::string& l : options) text += l + "\n";
  EXPECT_EQ(text.find("lists every option"), std::string::npos);
  EXPECT_EQ(usageText("duskvale").find("  -h"), std::string::npos)
      << "the listing names -h now: say so in the manual";
}

// The tools' --help and their manual pages name the same options.
TEST(docsTest, EachToolsHelpMatchesItsManualsOptions) {
  const struct {
    const char* manual;
    std::string help;
  } tools[] = {
      {"duskvale-client.1", client::clientUsage()},
      {"duskvale-chipsim.1", chipsim::helpText()},
  };
  for (const auto& t : tools) {
    const std::set<std::string> listed = helpOptions(t.help);
    EXPECT_GT(listed.size(), 5u) << t.manual;
    EXPECT_EQ(manualOptions(page(t.manual)), listed) << t.manual;
  }
}

// The number after the first `word` in `text` (digits right after it), or -1.
int numberAfter(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t digits = at + word.size();
    const size_t end = text.find_first_not_of("0123456789", digits);
    if (end != digits) return std::stoi(text.substr(digits, end - digits));
  }
  return -1;
}

// Where the prose of an example names a chip channel (0, 1 or 2), the port the example uses
// must be that channel's default port (udpport1 2460 for channel 0, and so on).
TEST(docsTest, ExamplePortsAreThoseOfTheChannelsTheyName) {
  int checked = 0;
  for (const char* name : {"duskvale.8", "duskvale-client.1"}) {
    std::string prose;
    int claimed = -1;
    for (const std::string& l : section(page(name), "EXAMPLES")) {
      if (l == ".PP" || l == ".fi") {
        if (l == ".PP" && !prose.empty()) {
          claimed = numberAfter(prose, "channel ");
          prose.clear();
        }
        continue;
      }
      if (l.empty() || l[0] != '.') prose += l + " ";
      const int port = numberAfter(l, "\\-\\-port ");
      if (claimed < 0 || port < 0) continue;
      EXPECT_LE(claimed, 2) << name << ": there is no chip channel " << claimed;
      EXPECT_EQ(port, 2460 + claimed)
          << name << ": \"" << l << "\" is not the port of channel " << claimed;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

// The packaged configuration says that its keys show their defaults: every key whose value
// differs from the daemon's built-in default must be named as an exception in that sentence.
TEST(docsTest, ThePackagedConfigurationShowsTheBuiltInDefaults) {
  const fs::path packaged = fs::path(DUSKVALE_SOURCE_DIR) / "packaging" / "config.ini";
  infoState before;
  {
    readerLock lock(infoMu);
    before = info;
  }
  {
    writerLock lock(infoMu);
    info = infoState{};
  }
  ASSERT_FALSE(parseConfig(packaged.string()));
  infoState loaded;
  {
    writerLock lock(infoMu);
    loaded = info;
    info = before;
  }
  const infoState builtIn;
  const std::map<std::string, bool> differs = {
      {"debug", loaded.debug != builtIn.debug},
      {"logfile", loaded.logfile != builtIn.logfile},
      {"comport", loaded.myCOMPort != builtIn.myCOMPort},
      {"udpport1", loaded.udpPort1 != builtIn.udpPort1},
      {"udpport2", loaded.udpPort2 != builtIn.udpPort2},
      {"udpport3", loaded.udpPort3 != builtIn.udpPort3},
      {"allowfrom", loaded.allowedIPs != builtIn.allowedIPs},
      {"bindaddress", loaded.bindAddress != builtIn.bindAddress},
      {"maxsize", loaded.logMaxMiB != builtIn.logMaxMiB},
  };
  std::string claim;
  for (const std::string& l : lines(fileText(packaged))) {
    if (l.find("shows its default") != std::string::npos) claim = l;
  }
  ASSERT_FALSE(claim.empty()) << "the sentence about defaults is gone";
  for (const auto& [key, different] : differs) {
    if (different) {
      EXPECT_NE(claim.find(key), std::string::npos)
          << key << " is not the built-in default, yet \"" << claim << "\" does not say so";
    }
  }
}

}  // namespace
}  // namespace duskvale::testing
