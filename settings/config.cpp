// The configuration reader. It runs once, on the start-up thread, before any other thread
// exists; it still takes the write lock of infoMu for each assignment, like every writer.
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

// What the reader carries from one line to the next.
struct configReader {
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

// Each assignment to `info` holds the write lock for that assignment and no longer.
void configReader::assign(const std::string& key, std::string_view value) {
  if (section == "SECURITY" && key == "allowfrom") {
    allowFrom.emplace_back(value);  // converted only once the whole file has been read
  } else if (section == "LOG" && key == "debug") {
    writerLock lock(infoMu);
    info.debug = value == "1";
  } else if (section == "LOG" && key == "logfile") {
    std::string path(value);
    writerLock lock(infoMu);
    info.logfile = std::move(path);
  } else if (section == "LOG" && key == "maxsize") {
    std::optional<int32_t> v = parsePort(value);
    if (!v || *v < 0 || *v > kMaxLogMiB) return;
    writerLock lock(infoMu);
    info.logMaxMiB = *v;
  } else if (section == "SERIAL" && key == "comport") {
    std::string path(value);
    writerLock lock(infoMu);
    info.myCOMPort = std::move(path);
  } else if (section == "DUSKVALE" && key == "bindaddress") {
    std::string address(value);
    writerLock lock(infoMu);
    info.bindAddress = std::move(address);
  } else if (section == "DUSKVALE" && key == "rtpriority") {
    // A value that is no number, or one outside 0 to kMaxRTPriority, leaves the priority as it
    // was: a priority above the kernel's interrupt threads is not one to take on a guess.
    std::optional<int32_t> v = parsePort(value);
    if (!v || *v < 0 || *v > kMaxRTPriority) return;
    writerLock lock(infoMu);
    info.rtPriority = *v;
  } else if (section == "DUSKVALE") {
    const int which = key == "udpport1" ? 1 : key == "udpport2" ? 2 : key == "udpport3" ? 3 : 0;
    std::optional<int32_t> v = parsePort(value);
    if (which == 0 || !v) return;
    writerLock lock(infoMu);
    (which == 1 ? info.udpPort1 : which == 2 ? info.udpPort2 : info.udpPort3) = *v;
  }
}

}  // namespace

failure parseConfig(const std::string& path, std::vector<std::string>* unusable) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error{"open " + path + ": " + osErrorText(errno)};
  fileCloser closer(fd);

  configReader reader;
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
  writerLock lock(infoMu);
  info.allowedIPs = std::move(allowed);
  return std::nullopt;
}

}  // namespace duskvale
