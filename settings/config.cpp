// The configuration reader. It runs once, on the start-up thread, before any other thread
// exists; it still takes the write lock of infoMu for each assignment, like every writer.
//
// The file is read through one fixed 64 KiB buffer, so a configuration file of any size costs
// the same memory, and a line that cannot fit in that buffer is refused rather than grown for.
#include "settings/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

constexpr size_t kReadBufferSize = 65536;  // bytes: a whole line plus its newline must fit
constexpr size_t kMaxLineLength = kReadBufferSize - 1;  // bytes, without the newline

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

using lineSink = std::function<void(std::string_view)>;

error lineTooLong(const std::string& path, size_t lineNumber) {
  return error{"read " + path + ": line " + std::to_string(lineNumber) + " is longer than " +
               std::to_string(kMaxLineLength) + " bytes"};
}

// Hands every line of `fd` to `sink`, without its newline and without a carriage return just
// before the newline. The last line needs no newline. Stops at the first read fault or at the
// first line of more than kMaxLineLength bytes (a carriage return counts).
failure readLines(int fd, const std::string& path, const lineSink& sink) {
  std::unique_ptr<char[]> buf(new char[kReadBufferSize]);
  size_t start = 0;  // first byte of the line being collected
  size_t end = 0;    // one past the last byte read
  size_t lineNumber = 0;
  bool atEnd = false;
  for (;;) {
    char* from = buf.get() + start;
    auto* nl = static_cast<char*>(std::memchr(from, '\n', end - start));
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(nl - from);
      ++lineNumber;
      sink(std::string_view(from, len != 0 && from[len - 1] == '\r' ? len - 1 : len));
      start += len + 1;
      continue;
    }
    size_t pending = end - start;
    if (atEnd) {
      if (pending != 0) sink(std::string_view(from, pending));
      return std::nullopt;
    }
    if (pending == kReadBufferSize) return lineTooLong(path, lineNumber + 1);
    std::memmove(buf.get(), from, pending);
    start = 0;
    end = pending;
    ssize_t n = ::read(fd, buf.get() + end, kReadBufferSize - end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return error{"read " + path + ": " + osErrorText(errno)};
    if (n == 0) atEnd = true;
    end += static_cast<size_t>(n < 0 ? 0 : n);
  }
}

// What the reader carries from one line to the next.
struct configReader {
  std::string section;                 // upper case; empty before the first section line
  std::vector<std::string> allowFrom;  // SECURITY.allowfrom values in file order, unparsed

  void line(std::string_view raw);
  void assign(const std::string& key, std::string_view value);
};

void configReader::line(std::string_view raw) {
  std::string_view s = trimSpace(raw);
  if (s.empty() || s[0] == '#' || s[0] == ';') return;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    section = asciiUpper(trimSpace(s.substr(1, s.size() - 2)));
    return;
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return;
  assign(asciiLower(trimSpace(s.substr(0, eq))), trimSpace(s.substr(eq + 1)));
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
  } else if (section == "SERIAL" && key == "comport") {
    std::string path(value);
    writerLock lock(infoMu);
    info.myCOMPort = std::move(path);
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
  if (failure err = readLines(fd, path, [&](std::string_view l) { reader.line(l); })) return err;

  std::vector<ipAddress> allowed;
  for (const std::string& text : reader.allowFrom) {
    if (auto a = parseAddress(text)) {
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
