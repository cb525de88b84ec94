#include "settings/config_lines.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "settings/config_text.h"

namespace duskvale {

namespace {

constexpr size_t kReadBufferSize = kMaxConfigLine + 1;  // bytes: a whole line plus its newline

error lineTooLong(const std::string& path, size_t lineNumber) {
  return error{"read " + path + ": line " + std::to_string(lineNumber) + " is longer than " +
               std::to_string(kMaxConfigLine) + " bytes"};
}

}  // namespace

configLine classifyLine(std::string_view raw) {
  configLine out;
  std::string_view s = trimSpace(raw);
  if (s.empty()) return out;
  if (s[0] == '#' || s[0] == ';') {
    out.what = configLine::kind::comment;
    return out;
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    out.what = configLine::kind::section;
    out.section = asciiUpper(trimSpace(s.substr(1, s.size() - 2)));
    return out;
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) {
    out.what = configLine::kind::other;
    return out;
  }
  out.what = configLine::kind::key;
  out.key = asciiLower(trimSpace(s.substr(0, eq)));
  out.value = trimSpace(s.substr(eq + 1));
  return out;
}

// The last line needs no newline. A line of more than kMaxConfigLine bytes cannot fit in the
// buffer with its newline, which is how it is found.
failure readConfigLines(int fd, const std::string& path, const configLineSink& sink) {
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
      sink(lineNumber, std::string_view(from, len != 0 && from[len - 1] == '\r' ? len - 1 : len));
      start += len + 1;
      continue;
    }
    size_t pending = end - start;
    if (atEnd) {
      if (pending != 0) sink(lineNumber + 1, std::string_view(from, pending));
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

}  // namespace duskvale
