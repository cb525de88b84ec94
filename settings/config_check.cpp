#include "settings/config_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "settings/adapter_latency.h"
#include "settings/config.h"
#include "settings/config_lines.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

struct knownKey {
  std::string_view section;
  std::string_view key;
};

constexpr knownKey kKeys[] = {
    {"LOG", "debug"},          {"LOG", "logfile"},          {"SERIAL", "comport"},
    {"SECURITY", "allowfrom"}, {"DUSKVALE", "udpport1"},    {"DUSKVALE", "udpport2"},
    {"DUSKVALE", "udpport3"},  {"DUSKVALE", "bindaddress"},  {"DUSKVALE", "rtpriority"},
};
constexpr std::string_view kSections[] = {"LOG", "SERIAL", "SECURITY", "DUSKVALE"};

// Words longer than this are compared by their first bytes only: a line may be 64 KiB long,
// and the distance costs the product of the two lengths.
constexpr size_t kCompared = 64;
// Values longer than this are shown cut, so that one line cannot flood the terminal.
constexpr size_t kShownValue = 120;

size_t editDistance(std::string_view a, std::string_view b) {
  a = a.substr(0, kCompared);
  b = b.substr(0, kCompared);
  std::array<size_t, kCompared + 1> row{};
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// `v` for a message: control bytes as \xNN, so that a NUL or an escape sequence in the file
// cannot garble the terminal, and cut after kShownValue bytes.
std::string shown(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < v.size() && i < kShownValue; ++i) {
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += v[i];
    }
  }
  if (v.size() > kShownValue) out += "...";
  return out;
}

std::string quotedValue(std::string_view v) {
  return "\"" + shown(v) + "\"";
}

// Whether the character device `rdev` is a terminal, told without opening it: opening some
// devices does something (a watchdog device arms itself), and a check must not. The kernel
// files each terminal under a "tty" class in sysfs; pseudo-terminal slaves, which it does not,
// have majors of their own. Where sysfs cannot tell, the device gets the benefit of the doubt.
bool isTerminalDevice(dev_t rdev) {
  const unsigned major = ::major(rdev);
  if (major >= 136 && major <= 143) return true;  // UNIX98 pseudo-terminal slaves
  const std::string link =
      "/sys/dev/char/" + std::to_string(major) + ":" + std::to_string(::minor(rdev));
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n < 0) return true;
  return std::string_view(target, static_cast<size_t>(n)).find("/tty/") != std::string_view::npos;
}

// "user pi (uid 1000)", or "uid 1000" for a user without a name.
std::string currentUser() {
  const uid_t uid = ::geteuid();
  std::string name;
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    name = found->pw_name;
  }
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : "user " + name + " (" + id + ")";
}

bool knownSection(std::string_view s) {
  return std::find(std::begin(kSections), std::end(kSections), s) != std::end(kSections);
}

// The section that holds `key`, or nothing for a key that is no key of the file.
std::optional<std::string_view> sectionOf(std::string_view key) {
  for (const knownKey& k : kKeys) {
    if (k.key == key) return k.section;
  }
  return std::nullopt;
}

// Everything that the daemon's reading and its start-up would make of the file, followed line
// by line.
class checker {
 public:
  checker(const std::string& path, checkReport& report, bool probeLogFile)
      : path_(path), report_(report), probeLogFile_(probeLogFile) {}

  void line(size_t number, std::string_view raw);
  void wholeFile();

 private:
  void add(checkReport::severity level, std::string text) {
    report_.lines.push_back({level, std::move(text)});
  }
  // "<path>:<line>: warning: ...", or without the line for what the whole file makes.
  void warn(size_t number, const std::string& text) {
    add(checkReport::severity::warning,
        path_ + ":" + std::to_string(number) + ": warning: " + text);
  }
  void warnFile(const std::string& text) {
    add(checkReport::severity::warning, path_ + ": warning: " + text);
  }
  void fail(const std::string& text) {
    add(checkReport::severity::error, path_ + ": error: " + text);
  }
  void value(size_t number, const std::string& name, std::string_view key, std::string_view v);
  void allowFrom(size_t number, const std::string& name, std::string_view v);
  void serialDevice(const std::string& device);
  void logFile(const std::string& file);
  void ports(const std::array<int32_t, 3>& port);
  void bindAddress(const std::string& text);

  const std::string& path_;
  checkReport& report_;
  const bool probeLogFile_;
  std::string section_;
  bool sectionKnown_ = false;
};

void checker::line(size_t number, std::string_view raw) {
  if (number == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    warn(number,
         "the file begins with a byte-order mark, which is read as part of this line: "
         "save it without one");
  }
  const configLine l = classifyLine(raw);
  switch (l.what) {
    case configLine::kind::empty:
    case configLine::kind::comment:
      return;
    case configLine::kind::other:
      if (trimSpace(raw).substr(0, 1) == "[") {
        warn(number,
             "not a section line, something follows the \"]\": the keys below stay in " +
                 (section_.empty() ? std::string("no section") : "[" + shown(section_) + "]"));
      } else {
        warn(number, "neither a section, a key nor a comment: ignored");
      }
      return;
    case configLine::kind::section:
      section_ = l.section;
      sectionKnown_ = knownSection(section_);
      if (section_.empty()) {
        warn(number, "a section without a name: the keys below are ignored");
      } else if (!sectionKnown_) {
        warn(number, "unknown section [" + shown(section_) + "] (nearest: [" +
                         nearestSection(section_) + "]): its keys are ignored");
      }
      return;
    case configLine::kind::key:
      break;
  }
  const std::string name = section_ + "." + l.key;
  if (l.value.find_first_of("#;") != std::string_view::npos) {
    warn(number, "the value of " + shown(name) + " holds a comment, " + quotedValue(l.value) +
                     ": everything after \"=\" is the value; put comments on lines of their own");
  }
  if (l.value.find('\0') != std::string_view::npos) {
    warn(number, "the value of " + shown(name) + " holds a NUL byte, " + quotedValue(l.value) +
                     ": the system takes only what comes before it");
  }
  if (section_.empty() || !sectionKnown_) {
    if (!section_.empty()) return;  // its section line has said it already
    const std::optional<std::string_view> home = sectionOf(l.key);
    warn(number, "key " + shown(l.key) + " outside any section: ignored" +
                     (home ? " (it belongs in [" + std::string(*home) + "])" : ""));
    return;
  }
  const std::optional<std::string_view> home = sectionOf(l.key);
  if (!home) {
    warn(number, "unknown key " + shown(name) + " (nearest: " + nearestKey(l.key) + "): ignored");
  } else if (*home != section_) {
    warn(number, "key " + shown(l.key) + " belongs in [" + std::string(*home) + "], not [" +
                     section_ + "]: ignored");
  } else {
    value(number, name, l.key, l.value);
  }
}

void checker::value(size_t number, const std::string& name, std::string_view key,
                    std::string_view v) {
  if (key == "debug") {
    if (v != "0" && v != "1") {
      warn(number, name + " = " + quotedValue(v) +
                       ": only 1 turns the debug log on, anything else turns it off");
    }
  } else if (key.substr(0, 7) == "udpport") {
    const std::optional<int32_t> port = parsePort(v);
    if (!port) {
      warn(number, name + " = " + quotedValue(v) +
                       " is not a decimal number: ignored, the port stays as it was");
    } else if (*port == 0) {
      warn(number, name +
                       " = 0: the system would pick a free port at random, which no host "
                       "knows");
    } else if (*port < 0 || *port > 65535) {
      warn(number, name + " = " + std::to_string(*port) +
                       " is no UDP port (1 to 65535): its channel would not be served");
    }
  } else if (key == "rtpriority") {
    const std::optional<int32_t> priority = parsePort(v);
    if (!priority || *priority < 0 || *priority > kMaxRTPriority) {
      warn(number, name + " = " + quotedValue(v) + " is not a whole number from 0 to " +
                       std::to_string(kMaxRTPriority) +
                       " (50 and above would hold up the kernel's interrupt threads): ignored, "
                       "the priority stays as it was");
    }
  } else if (key == "allowfrom") {
    allowFrom(number, name, v);
  } else if (key == "bindaddress") {
    if (!parseAddress(std::string(v))) {
      warn(number, name + " = " + quotedValue(v) +
                       " is not an IP address (no names, subnets, leading zeros or zones)");
    }
  }
}

// A value the daemon cannot use is left out; a subnet written with host bits set is used
// without them, which is said, since "192.168.1.7/24" may have meant the single address.
void checker::allowFrom(size_t number, const std::string& name, std::string_view v) {
  bool hostBits = false;
  if (const std::optional<allowedNet> n = parseAllowed(v, &hostBits)) {
    if (hostBits) {
      warn(number, name + " = " + quotedValue(v) + " has host bits set below its prefix: taken as " +
                       allowedText(*n));
    }
    return;
  }
  const std::string problem = allowedProblem(v);
  if (!problem.empty()) {
    warn(number, name + " = " + quotedValue(v) + ": " + problem + ": ignored");
    return;
  }
  warn(number, name + " = " + quotedValue(v) +
                   " is not an IP address or subnet (no names, leading zeros or zones): ignored");
}

void checker::serialDevice(const std::string& device) {
  if (device.empty()) {
    fail("SERIAL.comport is empty: the daemon would not start");
    return;
  }
  const std::string name = "SERIAL.comport " + shown(device);
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) {
    fail(name + ": " + osErrorText(errno) + ": the daemon would not start");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    fail(name + ": is a directory, not a serial device: the daemon would not start");
    return;
  }
  if (!S_ISCHR(st.st_mode)) {
    fail(name + ": not a terminal: the daemon would not start");
    return;
  }
  if (!isTerminalDevice(st.st_rdev)) {
    fail(name + ": not a terminal: the daemon would not start");
    return;
  }
  // The permissions alone, as they apply to this process's user and groups: the device is not
  // opened, since an open raises the adapter's modem lines and a running daemon holds its lock.
  if (::access(device.c_str(), R_OK | W_OK) != 0) {
    // Kept before the user's name is looked up, which may change errno.
    const int err = errno;
    fail(name + ": cannot be opened for reading and writing by " + currentUser() + ": " +
         osErrorText(err) + ": the daemon would not start as this user");
  }
  if (std::optional<std::string> w = adapterLatencyWarning(st.st_rdev)) warnFile(name + ": " + *w);
}

void checker::logFile(const std::string& file) {
  if (file.empty()) {
    warnFile("LOG.logfile is empty: the daemon would run without a debug log");
    return;
  }
  // Nothing is created: an existing file is opened for appending, a missing one is judged by
  // its directory, and anything but a plain file by its permissions alone, unopened.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      add(checkReport::severity::warning, logFileWarning(path_, file, "is a directory"));
    } else if (::access(file.c_str(), W_OK) != 0) {
      add(checkReport::severity::warning, logFileWarning(path_, file, osErrorText(errno)));
    }
    return;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  int e = errno;
  if (e == ENOENT) {
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : file.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) == 0) return;
    e = errno;
  }
  add(checkReport::severity::warning, logFileWarning(path_, file, osErrorText(e)));
}

void checker::ports(const std::array<int32_t, 3>& port) {
  int served = 0;
  for (size_t i = 0; i < port.size(); ++i) {
    if (port[i] < 0 || port[i] > 65535) continue;  // said at its line
    bool taken = false;
    for (size_t j = 0; j < i; ++j) taken = taken || (port[j] == port[i] && port[i] != 0);
    if (taken) {
      warnFile("DUSKVALE.udpport" + std::to_string(i + 1) + " = " + std::to_string(port[i]) +
               " is taken by another channel: channel " + std::to_string(i) +
               " would not be served");
      continue;
    }
    ++served;
  }
  if (served == 0) fail("no UDP port could be served: the daemon would not start");
}

void checker::bindAddress(const std::string& text) {
  if (text.empty()) return;
  const std::optional<ipAddress> a = parseAddress(text);
  if (!a) {
    fail("DUSKVALE.bindaddress " + quotedValue(text) +
         " is not an IP address: the daemon would not start");
    return;
  }
  // A socket bound to the address at a port of the system's choice tells whether the address
  // is this machine's.
  sockaddr_in6 s{};
  s.sin6_family = AF_INET6;
  std::memcpy(&s.sin6_addr, a->data(), a->size());
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&s), sizeof s) == 0;
  const int e = errno;
  ::close(fd);
  if (!bound && e == EADDRNOTAVAIL) {
    // The daemon would serve no port and end; a service manager would start it again until
    // the address is there.
    fail("DUSKVALE.bindaddress " + shown(text) +
         " is no address of this machine now: no port could be served until it is");
  }
}

void checker::wholeFile() {
  std::string device, logfile, bind;
  bool debug = false;
  std::vector<allowedNet> allowed;
  std::array<int32_t, 3> port{};
  int32_t rtPriority = 0;
  {
    readerLock lock(infoMu);
    device = info.myCOMPort;
    debug = info.debug;
    logfile = info.logfile;
    allowed = info.allowedIPs;
    port = {info.udpPort1, info.udpPort2, info.udpPort3};
    bind = info.bindAddress;
    rtPriority = info.rtPriority;
  }
  // The settings in effect come first, one line each.
  std::vector<checkReport::line> settings;
  auto setting = [&](const std::string& text) {
    settings.push_back({checkReport::severity::setting, text});
  };
  setting("SERIAL.comport = " + (device.empty() ? "(empty)" : shown(device)));
  setting(std::string("LOG.debug = ") + (debug ? "1" : "0"));
  setting("LOG.logfile = " + shown(logfile));
  if (allowed.empty()) {
    setting("SECURITY.allowfrom = (none: every host is accepted)");
  } else if (allowed.size() == 1 && allowed[0] == kNoSender) {
    setting("SECURITY.allowfrom = (none usable: every host is refused)");
  } else {
    for (const allowedNet& a : allowed) setting("SECURITY.allowfrom = " + allowedText(a));
  }
  for (size_t i = 0; i < port.size(); ++i) {
    setting("DUSKVALE.udpport" + std::to_string(i + 1) + " = " + std::to_string(port[i]));
  }
  setting("DUSKVALE.bindaddress = " + (bind.empty() ? "(every local address)" : shown(bind)));
  setting("DUSKVALE.rtpriority = " + std::to_string(rtPriority) +
          (rtPriority == 0 ? " (normal priority)" : " (SCHED_RR)"));
  report_.lines.insert(report_.lines.begin(), settings.begin(), settings.end());

  serialDevice(device);
  if (debug && probeLogFile_) logFile(logfile);
  if (allowed.size() == 1 && allowed[0] == kNoSender) {
    fail("No usable SECURITY.allowfrom address: every host is refused");
  }
  ports(port);
  bindAddress(bind);
}

// Closes the file on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::string logFileWarning(const std::string& configPath, const std::string& logfile,
                           const std::string& why) {
  if (logfile.empty()) {
    return configPath + ": warning: LOG.logfile is empty: the daemon would run without a debug log";
  }
  return configPath + ": warning: LOG.logfile " + shown(logfile) +
         " cannot be opened for appending: " + why + ": the daemon would run without a debug log";
}

bool checkReport::passes() const {
  return std::none_of(lines.begin(), lines.end(),
                      [](const line& l) { return l.level == severity::error; });
}

std::string nearestKey(std::string_view word) {
  const knownKey* best = &kKeys[0];
  size_t bestDistance = SIZE_MAX;
  for (const knownKey& k : kKeys) {
    const size_t d = editDistance(word, k.key);
    if (d < bestDistance) {
      best = &k;
      bestDistance = d;
    }
  }
  return std::string(best->section) + "." + std::string(best->key);
}

std::string nearestSection(std::string_view word) {
  std::string_view best = kSections[0];
  size_t bestDistance = SIZE_MAX;
  for (std::string_view s : kSections) {
    const size_t d = editDistance(word, s);
    if (d < bestDistance) {
      best = s;
      bestDistance = d;
    }
  }
  return std::string(best);
}

checkReport checkConfig(const std::string& path) {
  // First exactly what the daemon does; the check's own reading only looks.
  if (failure err = parseConfig(path)) {
    checkReport report;
    report.lines.push_back({checkReport::severity::error, "Failed loading config: " + err->text});
    return report;
  }
  return reviewConfig(path, true);
}

checkReport reviewConfig(const std::string& path, bool probeLogFile) {
  checkReport report;
  checker c(path, report, probeLogFile);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {  // gone since: nothing more to say about its lines
    report.lines.push_back({checkReport::severity::error,
                            "Failed loading config: open " + path + ": " + osErrorText(errno)});
    return report;
  }
  fdCloser closer(fd);
  if (failure err =
          readConfigLines(fd, path, [&](size_t n, std::string_view l) { c.line(n, l); })) {
    report.lines.push_back({checkReport::severity::error, "Failed loading config: " + err->text});
    return report;
  }
  c.wholeFile();
  return report;
}

}  // namespace duskvale
