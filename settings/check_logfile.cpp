#include "settings/check_logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/error.h"

namespace duskvale {

std::string logFileWarning(const std::string& configPath, const std::string& logfile,
                           const std::string& why) {
  if (logfile.empty()) {
    return configPath + ": warning: LOG.logfile is empty: the daemon would run without a debug log";
  }
  return configPath + ": warning: LOG.logfile " + shownValue(logfile) +
         " cannot be opened for appending: " + why + ": the daemon would run without a debug log";
}

void checkLogFile(checkNotes& notes, const std::string& file) {
  if (file.empty()) {
    notes.warnFile("LOG.logfile is empty: the daemon would run without a debug log");
    return;
  }
  // Nothing is created: an existing file is opened for appending, a missing one is judged by
  // its directory, and anything but a plain file by its permissions alone, unopened.
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      notes.add(checkReport::severity::warning,
                logFileWarning(notes.path(), file, "is a directory"));
    } else if (::access(file.c_str(), W_OK) != 0) {
      notes.add(checkReport::severity::warning,
                logFileWarning(notes.path(), file, osErrorText(errno)));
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
  notes.add(checkReport::severity::warning, logFileWarning(notes.path(), file, osErrorText(e)));
}

}  // namespace duskvale
