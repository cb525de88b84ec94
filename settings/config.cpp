// The configuration reader. parseConfig runs once, on the start-up thread, before any other
// thread exists; it still takes the write lock of infoMu, like every writer. A reload reads the
// file into a record of its own (readConfig) and takes from it what may change while the daemon
// runs (startup/reload.h).
//
// The file is read through one fixed 64 KiB buffer (settings/config_lines.h), so a
// configuration file of any size costs the same memory, and a line that cannot fit in that
// buffer is refused rather than grown for.
#include "settings/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/config_lines.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

// Closes the configuration file on every way out of the reader; a failing close changes
// nothing about what was read, so its result is ignored.
class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  ~fileCloser() { ::close(fd_); }
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;

 private:
  int fd_;
};

// What the reader carries from one line to the next. It writes into `into`, a record of the
// caller's own.
struct configReader {
  infoState& into;
  std::string section;                 // upper case; empty before the first section line
  std::vector<std::string> allowFrom;  // SECURITY.allowfrom values in file order, unparsed

  void line(std::string_view raw);
  void assign(const std::string& key, std::string_view value);
};

void configReader::line(std::string_view raw) {
  configLine l = classifyLine(raw);
  if (l.what == configLine::kind::section) {
    section = std::move(l.section);
  } else if (l.what == configLine::kind::key) {
    assign(l.key, l.value);
  }
}

void configReader::assign(const std::string& key, std::string_view value) {
  if (section == "SECURITY" && key == "allowfrom") {
    allowFrom.emplace_back(value);  // converted only once the whole file has been read
  } else if (section == "LOG" && key == "debug") {
    into.debug = value == "1";
  } else if (section == "LOG" && key == "logfile") {
    into.logfile = std::string(value);
  } else if (section == "LOG" && key == "maxsize") {
    std::optional<int32_t> v = parsePort(value);
    if (!v || *v < 0 || *v > kMaxLogMiB) return;
    into.logMaxMiB = *v;
  } else if (section == "SERIAL" && key == "comport") {
    into.myCOMPort = std::string(value);
  } else if (section == "DUSKVALE" && key == "bindaddress") {
    into.bindAddress = std::string(value);
  } else if (section == "DUSKVALE" && key == "rtpriority") {
    // A value that is no number, or one outside 0 to kMaxRTPriority, leaves the priority as it
    // was: a priority above the kernel's interrupt threads is not one to take on a guess.
    std::optional<int32_t> v = parsePort(value);
    if (!v || *v < 0 || *v > kMaxRTPriority) return;
    into.rtPriority = *v;
  } else if (section == "DUSKVALE") {
    const int which = key == "udpport1" ? 1 : key == "udpport2" ? 2 : key == "udpport3" ? 3 : 0;
    std::optional<int32_t> v = parsePort(value);
    if (which == 0 || !v) return;
    (which == 1 ? into.udpPort1 : which == 2 ? into.udpPort2 : into.udpPort3) = *v;
  }
}

}  // namespace

failure readConfig(const std::string& path, infoState& into, std::vector<std::string>* unusable) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error{"open " + path + ": " + osErrorText(errno)};
  fileCloser closer(fd);

  configReader reader{into, {}, {}};
  if (failure err =
          readConfigLines(fd, path, [&](size_t, std::string_view l) { reader.line(l); })) {
    return err;
  }

  std::vector<allowedNet> allowed;
  for (const std::string& text : reader.allowFrom) {
    if (auto a = parseAllowed(text)) {
      allowed.push_back(*a);
    } else if (unusable != nullptr) {
      unusable->push_back(text);
    }
  }
  if (allowed.empty() && !reader.allowFrom.empty()) allowed.push_back(kNoSender);
  into.allowedIPs = std::move(allowed);
  return std::nullopt;
}

void takeFileSettings(infoState& to, const infoState& from) {
  to.myCOMPort = from.myCOMPort;
  to.udpPort1 = from.udpPort1;
  to.udpPort2 = from.udpPort2;
  to.udpPort3 = from.udpPort3;
  to.debug = from.debug;
  to.logfile = from.logfile;
  to.logMaxMiB = from.logMaxMiB;
  to.allowedIPs = from.allowedIPs;
  to.bindAddress = from.bindAddress;
  to.rtPriority = from.rtPriority;
}

failure parseConfig(const std::string& path, std::vector<std::string>* unusable) {
  // Read into a copy, then written back whole: what a failed read got to stays, as it would
  // line by line, and the allow list is left alone, as readConfig leaves the copy's.
  infoState read;
  {
    readerLock lock(infoMu);
    read = info;
  }
  const failure err = readConfig(path, read, unusable);
  writerLock lock(infoMu);
  takeFileSettings(info, read);
  return err;
}

}  // namespace duskvale
