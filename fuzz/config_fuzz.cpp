// Fuzzes the configuration reader: the input is the file (written to a temporary file and
// read with parseConfig). An input whose first byte is 0xFF is a file whose first line is
// first padded to 65532..65539 bytes (by its second byte), to reach the line-length limit.
//
// Checked, against a plain model of the file rules: the reader never crashes; it succeeds
// exactly when no line is longer than 65535 bytes and otherwise fails with an error whose
// text starts with "read "; the settings it leaves are those the lines before the failure (or
// all lines) give; the allow list holds, in file order, exactly the allowfrom values that are
// IPv4 or IPv6 addresses, IPv4 as IPv4-mapped, and stays empty after a failure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "settings/config.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale::fuzz {
namespace {

constexpr size_t kLongestLine = 65535;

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

// A port value: optional sign, one or more digits, within 32 bits.
std::optional<int32_t> portValue(std::string_view v) {
  size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
  if (i == v.size()) return std::nullopt;
  long long n = 0;
  for (size_t j = i; j < v.size(); ++j) {
    if (v[j] < '0' || v[j] > '9') return std::nullopt;
    n = n * 10 + (v[j] - '0');
    if (n > 2147483648LL) return std::nullopt;
  }
  if (v[0] == '-') n = -n;
  if (n > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(n);
}

// An allowfrom value as an address: the C library's parser, on the whole value only.
std::optional<ipAddress> addressValue(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(v);
  ipAddress a{};
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
  a[10] = a[11] = 0xFF;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  return o;
}
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  return o;
}

struct model {
  infoState want;
  std::string section;
  std::vector<ipAddress> allowed;
  int allowFromKeys = 0;
  bool tooLong = false;

  void line(std::string_view raw) {
    std::string_view s = trimSpace(raw);
    if (s.empty() || s[0] == '#' || s[0] == ';') return;
    if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
      section = upper(trimSpace(s.substr(1, s.size() - 2)));
      return;
    }
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return;
    std::string key = lower(trimSpace(s.substr(0, eq)));
    std::string_view value = trimSpace(s.substr(eq + 1));
    if (section == "LOG" && key == "debug") want.debug = value == "1";
    if (section == "LOG" && key == "logfile") want.logfile = value;
    if (section == "SERIAL" && key == "comport") want.myCOMPort = value;
    if (section == "SECURITY" && key == "allowfrom") {
      ++allowFromKeys;
      if (auto a = addressValue(value)) allowed.push_back(*a);
    }
    if (section == "DUSKVALE") {
      int32_t* port = key == "udpport1"   ? &want.udpPort1
                      : key == "udpport2" ? &want.udpPort2
                      : key == "udpport3" ? &want.udpPort3
                                          : nullptr;
      if (port != nullptr) {
        if (auto v = portValue(value)) *port = *v;
      }
    }
  }

  void file(std::string_view all) {
    while (!all.empty()) {
      size_t nl = all.find('\n');
      std::string_view l = all.substr(0, nl);
      if (l.size() > kLongestLine) {
        tooLong = true;
        return;
      }
      if (nl != std::string_view::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      if (nl == std::string_view::npos) break;
      all.remove_prefix(nl + 1);
    }
    want.allowedIPs = allowed;
    // Asked to restrict, but with nothing usable: nobody is accepted rather than everyone.
    if (allowed.empty() && allowFromKeys > 0) want.allowedIPs = {ipAddress{}};
  }
};

}  // namespace
}  // namespace duskvale::fuzz

using namespace duskvale;
using namespace duskvale::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && data[0] == 0xFF) {
    content = std::string(65532 + data[1] % 8, 'x') + content.substr(2);
  }
  writeFile(content);
  {
    std::unique_lock lock(infoMu);
    info = infoState{};
  }
  failure err = parseConfig(tempPath());
  model m;
  m.file(content);

  infoState got;
  {
    std::shared_lock lock(infoMu);
    got = info;
  }
  if (err) {
    if (err->text.rfind("read ", 0) != 0) fail("an error that is neither read nor open: " + err->text);
    if (!m.tooLong) fail("the load failed without an over-long line: " + err->text);
  } else if (m.tooLong) {
    fail("a line over 65535 bytes was accepted");
  }
  const infoState& w = m.want;
  if (got.debug != w.debug || got.logfile != w.logfile || got.myCOMPort != w.myCOMPort ||
      got.udpPort1 != w.udpPort1 || got.udpPort2 != w.udpPort2 || got.udpPort3 != w.udpPort3) {
    fail("settings differ from what the lines give: debug " + std::to_string(got.debug) +
         " logfile '" + got.logfile + "' comport '" + got.myCOMPort + "' ports " +
         std::to_string(got.udpPort1) + " " + std::to_string(got.udpPort2) + " " +
         std::to_string(got.udpPort3));
  }
  if (got.allowedIPs != w.allowedIPs) {
    bytes all;
    for (const ipAddress& a : got.allowedIPs) all.insert(all.end(), a.begin(), a.end());
    fail("the allow list differs from the allowfrom addresses (" +
             std::to_string(got.allowedIPs.size()) + " against " +
             std::to_string(w.allowedIPs.size()) + ")",
         all);
  }
  return 0;
}
