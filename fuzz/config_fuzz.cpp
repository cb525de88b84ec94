// Fuzzes the configuration reader, parseConfig, on files written to a temporary file.
//
// Round trip: an input whose first byte is 0x01 lets the rest choose settings and the way to
// write them out as a file (fuzz/config_writer.h). Read back into the defaults, the file must
// give exactly those settings and name exactly its unusable allowfrom values, in file order.
//
// Any file: every other input is the file itself (one whose first byte is 0xFF has its first
// line padded to 65532..65539 bytes by its second byte, to reach the line limit), read into
// settings that differ from the defaults in every field. Checked:
//   - the reader never crashes, and fails exactly when a line is longer than 65535 bytes (a
//     carriage return before the newline counts), with a read error that names the first one;
//   - fields that no key sets keep their values, and a failure leaves the allow list alone;
//   - a field changes only when the file names its section and key, a port only to a number
//     whose digits the file holds, a text only to a trimmed piece of one line of the file;
//   - an allow list left empty means that no allowfrom value was unusable either;
//   - the same file with CRLF line ends, or with a comment line put in front, reads the same;
//   - after a line-too-long failure the settings are those of the file cut before that line;
//   - the configuration check (duskvale -check) leaves the same settings as the load, fails
//     when it fails, and reports in printable text.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/config_writer.h"
#include "fuzz/fuzz_support.h"
#include "settings/config.h"
#include "settings/config_check.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale::fuzz {
namespace {

constexpr size_t kLongestLine = 65535;  // bytes, without the newline

std::string& tempPath() {
  static std::string* path = [] {
    const char* dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(dir) + "/duskvale-config-fuzz-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) fail("mkstemp failed");
    ::close(fd);
    return new std::string(tmpl);
  }();
  return *path;
}

void writeFile(const std::string& content) {
  int fd = ::open(tempPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail("cannot write the temporary file");
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) fail("cannot write the temporary file");
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

struct outcome {
  failure err;
  infoState got;
  std::vector<std::string> unusable;
};

// Reads `content` as the configuration file into `before`.
outcome load(const std::string& content, const infoState& before) {
  writeFile(content);
  {
    std::unique_lock lock(infoMu);
    info = before;
  }
  outcome o;
  o.err = parseConfig(tempPath(), &o.unusable);
  std::shared_lock lock(infoMu);
  o.got = info;
  return o;
}

// `s` with every byte outside printable ASCII as \xNN, cut at 300 bytes, for messages.
std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 300)) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  return s.size() > 300 ? out + "..." : out;
}

std::string addresses(const std::vector<allowedNet>& list) {
  std::string out = "[";
  for (const allowedNet& a : list) out += allowedText(a) + ";";
  return out + "]";
}

// The fields in which `got` differs from `want`, with both values; empty when they agree.
std::string differences(const infoState& got, const infoState& want) {
  std::string out;
  auto field = [&](const char* name, bool same, const std::string& g, const std::string& w) {
    if (!same) out += std::string(name) + " '" + shown(g) + "' where '" + shown(w) + "'; ";
  };
  auto number = [&](const char* name, int64_t g, int64_t w) {
    field(name, g == w, std::to_string(g), std::to_string(w));
  };
  auto rate = [&](const char* name, const rateSlot& g, const rateSlot& w) {
    field(name, g == w, hex(bytes(g.begin(), g.end())), hex(bytes(w.begin(), w.end())));
  };
  field("myCOMPort", got.myCOMPort == want.myCOMPort, got.myCOMPort, want.myCOMPort);
  field("logfile", got.logfile == want.logfile, got.logfile, want.logfile);
  number("debug", got.debug, want.debug);
  number("udpPort1", got.udpPort1, want.udpPort1);
  number("udpPort2", got.udpPort2, want.udpPort2);
  number("udpPort3", got.udpPort3, want.udpPort3);
  number("rtPriority", got.rtPriority, want.rtPriority);
  number("mySerialBaudRate", got.mySerialBaudRate, want.mySerialBaudRate);
  number("ambeFound", got.ambeFound, want.ambeFound);
  number("currentChannel", got.currentChannel, want.currentChannel);
  rate("ratep1", got.ratep1, want.ratep1);
  rate("ratep2", got.ratep2, want.ratep2);
  rate("ratep3", got.ratep3, want.ratep3);
  field("allowedIPs", got.allowedIPs == want.allowedIPs, addresses(got.allowedIPs),
        addresses(want.allowedIPs));
  return out;
}

void roundTrip(const uint8_t* data, size_t size) {
  FuzzedDataProvider choices(data, size);
  writtenConfig written = writeConfig(choices);
  outcome o = load(written.text, infoState{});
  if (o.err)
    fail("a written file does not load: " + o.err->text + "; file: " + shown(written.text));
  std::string diff = differences(o.got, written.settings);
  if (!diff.empty()) fail("read back, " + diff + "file: " + shown(written.text));
  if (o.unusable != written.unusable) {
    fail(std::to_string(o.unusable.size()) + " unusable allowfrom values named where " +
         std::to_string(written.unusable.size()) + " were written; file: " + shown(written.text));
  }
}

// Settings that differ from the defaults in every field.
infoState nonDefaults(bool debug) {
  infoState s;
  s.myCOMPort = "/dev/before";
  s.mySerialBaudRate = 115200;
  s.ambeFound = true;
  s.udpPort1 = 11111;
  s.udpPort2 = 22222;
  s.udpPort3 = 33333;
  s.ratep1.fill(0x11);
  s.ratep2.fill(0x22);
  s.ratep3.fill(0x33);
  s.debug = debug;
  s.logfile = "/before.log";
  s.allowedIPs = {ipAddress{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xEF}};
  s.currentChannel = 0x42;
  s.rtPriority = 7;
  return s;
}

// The number (from 1) of the first line longer than kLongestLine bytes, or 0 when there is
// none. A line is what lies between newlines; what follows the last newline is a line too
// unless it is empty.
size_t firstLongLine(std::string_view content) {
  size_t number = 0;
  for (size_t start = 0; start < content.size();) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    ++number;
    if (end - start > kLongestLine) return number;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return 0;
}

size_t longestLine(std::string_view content) {
  size_t longest = 0;
  for (size_t start = 0; start < content.size();) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string_view::npos ? content.size() : nl;
    longest = std::max(longest, end - start);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return longest;
}

bool holds(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

// What a field may become: only what the file names and holds.
void checkChanges(const std::string& content, const infoState& before, const outcome& o) {
  const std::string lower = asciiLower(content);
  auto port = [&](const char* key, int32_t got, int32_t was) {
    if (got == was) return;
    std::string digits = std::to_string(got < 0 ? -int64_t{got} : int64_t{got});
    if (!holds(lower, "duskvale") || !holds(lower, key) || !holds(content, digits)) {
      fail(std::string(key) + " became " + std::to_string(got) + ", which the file does not hold");
    }
  };
  port("udpport1", o.got.udpPort1, before.udpPort1);
  port("udpport2", o.got.udpPort2, before.udpPort2);
  port("udpport3", o.got.udpPort3, before.udpPort3);
  port("rtpriority", o.got.rtPriority, before.rtPriority);
  if (o.got.rtPriority < 0 || o.got.rtPriority > kMaxRTPriority) {
    fail("rtpriority became " + std::to_string(o.got.rtPriority) + ", outside 0 to 49");
  }
  auto text = [&](const char* section, const char* key, const std::string& got,
                  const std::string& was) {
    if (got == was) return;
    if (!holds(lower, section) || !holds(lower, key) || !holds(content, got) || holds(got, "\n") ||
        trimSpace(got) != got) {
      fail(std::string(key) + " became '" + shown(got) + "', not a trimmed piece of a line");
    }
  };
  text("serial", "comport", o.got.myCOMPort, before.myCOMPort);
  text("log", "logfile", o.got.logfile, before.logfile);
  if (o.got.debug != before.debug &&
      (!holds(lower, "log") || !holds(lower, "debug") || (o.got.debug && !holds(content, "1")))) {
    fail("debug changed without a debug key that says so");
  }
  for (const std::string& value : o.unusable) {
    if (!holds(content, value) || holds(value, "\n") || trimSpace(value) != value) {
      fail("unusable allowfrom value '" + shown(value) + "' is not a trimmed piece of a line");
    }
  }
  // A list of only kNoSender after unusable values stands for "nobody", not for an address.
  size_t usable = o.err ? 0 : o.got.allowedIPs.size();
  if (usable == 1 && o.got.allowedIPs[0] == kNoSender && !o.unusable.empty()) usable = 0;
  size_t values = usable + o.unusable.size();
  if (values > 0 &&
      (!holds(lower, "security") || !holds(lower, "allowfrom") ||
       values > static_cast<size_t>(std::count(content.begin(), content.end(), '=')))) {
    fail("more allowfrom values than the file holds: " + addresses(o.got.allowedIPs));
  }
  if (o.got.allowedIPs.empty() && !o.unusable.empty()) {
    fail("unusable allowfrom values, and an allow list that accepts everyone");
  }
}

// The configuration check reads the file just written the daemon's way: it leaves exactly the
// settings that the load left, fails when the load failed, and reports on lines of printable
// text whatever bytes the file holds.
void checkTheCheck(const infoState& before, const outcome& o) {
  {
    std::unique_lock lock(infoMu);
    info = before;
  }
  const checkReport report = checkConfig(tempPath());
  infoState checked;
  {
    std::shared_lock lock(infoMu);
    checked = info;
  }
  if (std::string diff = differences(checked, o.got); !diff.empty()) {
    fail("the check read the file differently: " + diff);
  }
  if (checked.bindAddress != o.got.bindAddress) fail("the check read another bind address");
  if (o.err && report.passes()) fail("the check passed a file that does not load");
  for (const checkReport::line& l : report.lines) {
    for (char c : l.text) {
      if (static_cast<unsigned char>(c) < 0x20) fail("a control byte in: " + shown(l.text));
    }
  }
}

void anyFile(const std::string& content, bool debugBefore) {
  const infoState before = nonDefaults(debugBefore);
  const outcome o = load(content, before);
  infoState untouched = o.got;  // the fields no key sets must be as they were
  untouched.myCOMPort = before.myCOMPort;
  untouched.logfile = before.logfile;
  untouched.debug = before.debug;
  untouched.udpPort1 = before.udpPort1;
  untouched.udpPort2 = before.udpPort2;
  untouched.udpPort3 = before.udpPort3;
  untouched.rtPriority = before.rtPriority;
  untouched.allowedIPs = o.err ? o.got.allowedIPs : before.allowedIPs;
  if (std::string diff = differences(untouched, before); !diff.empty()) {
    fail("a field without a key changed: " + diff);
  }
  checkChanges(content, before, o);
  checkTheCheck(before, o);

  const size_t longLine = firstLongLine(content);
  // A comment line in front changes nothing but the number of the long line.
  const outcome behindComment = load("; in front\n" + content, before);
  if (differences(behindComment.got, o.got) != "" || behindComment.unusable != o.unusable ||
      behindComment.err.has_value() != o.err.has_value()) {
    fail("a comment line in front changed the outcome");
  }
  if (longLine == 0) {
    if (o.err) fail("the load failed without a long line: " + o.err->text);
    if (longestLine(content) < kLongestLine) {
      std::string crlf;
      for (char c : content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      const outcome withCrlf = load(crlf, before);
      if (withCrlf.err || differences(withCrlf.got, o.got) != "" ||
          withCrlf.unusable != o.unusable) {
        fail("CRLF line ends read differently: " + differences(withCrlf.got, o.got));
      }
    }
    return;
  }
  const std::string want =
      "read " + tempPath() + ": line " + std::to_string(longLine) + " is longer than 65535 bytes";
  if (!o.err || o.err->text != want) {
    fail("line " + std::to_string(longLine) +
         " is too long, yet the load gave: " + (o.err ? o.err->text : "success"));
  }
  if (o.got.allowedIPs != before.allowedIPs || !o.unusable.empty()) {
    fail("a failed load changed the allow list");
  }
  size_t cut = 0;
  for (size_t n = 1; n < longLine; ++n) cut = content.find('\n', cut) + 1;
  outcome upToIt = load(content.substr(0, cut), before);
  upToIt.got.allowedIPs = before.allowedIPs;
  if (upToIt.err || differences(o.got, upToIt.got) != "") {
    fail("the lines before the long one read differently on their own: " +
         differences(o.got, upToIt.got));
  }
}

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale;
using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 1 && data[0] == 0x01) {
    roundTrip(data + 1, size - 1);
    return 0;
  }
  std::string content(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && data[0] == 0xFF) {
    content = std::string(65532 + data[1] % 8, 'x') + content.substr(2);
  }
  anyFile(content, size % 2 == 1);
  return 0;
}
