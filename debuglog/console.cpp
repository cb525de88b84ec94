#include "debuglog/console.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace duskvale {

namespace {

// One write per line keeps lines from different threads whole on a pipe; a short write (a
// full pipe, a signal) is finished rather than lost.
void writeAll(const std::string& line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to print to: the message is lost, the daemon goes on
    off += static_cast<size_t>(n);
  }
}

}  // namespace

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeAll(line);
}

void consoleLine(std::string_view label, std::string_view value) {
  std::string line;
  line.reserve(label.size() + value.size() + 2);
  line.append(label);
  line.push_back(' ');
  line.append(value);
  line.push_back('\n');
  writeAll(line);
}

}  // namespace duskvale
