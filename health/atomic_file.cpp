#include "health/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "settings/write_all.h"

namespace duskvale {

namespace {

// The temporary file is a new regular file: its writes never wait in poll, so this limit is
// never reached; the write blocks as the disk makes it, as any write to a file does.
constexpr std::chrono::seconds kWriteLimit{5};

}  // namespace

failure writeFileAtomically(const std::string& path, std::string_view text) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return error{"cannot write " + path + ": no file name"};
  std::string temp = dir + "." + name + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return error{"cannot create a temporary file beside " + path + ": " + osErrorText(errno)};
  }
  int err = fchmod(fd, 0644) != 0
                ? errno
                : writeAllBefore(fd, text, std::chrono::steady_clock::now() + kWriteLimit);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && std::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return error{"cannot write " + path + ": " + osErrorText(err)};
  }
  return std::nullopt;
}

}  // namespace duskvale
