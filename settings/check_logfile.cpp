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

namespace {

std::string directoryOf(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

// For a file that `unit` reads: true when the log is where the unit may write it and nothing
// more can be told before the unit starts; false when the file itself is to be looked at.
bool saidForUnit(checkNotes& notes, const std::string& file, const serviceUnit& unit) {
  if (!isBelow(file, unit.logsDirectory) && !isBelow(file, unit.runtimeDirectory)) {
    notes.warnFile("LOG.logfile " + shownValue(file) + " is outside " + unit.logsDirectory +
                   "/, where " + unit.name +
                   " may write its debug log: the service would run without one");
    return true;
  }
  const std::string dir = directoryOf(file);
  struct stat st {};
  return (dir == unit.logsDirectory || dir == unit.runtimeDirectory) &&
         ::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void checkLogFile(checkNotes& notes, const std::string& file,
                  const std::optional<serviceUnit>& unit) {
  if (file.empty()) {
    notes.warnFile("LOG.logfile is empty: the daemon would run without a debug log");
    return;
  }
  if (unit && saidForUnit(notes, file, *unit)) return;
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
    if (::access(directoryOf(file).c_str(), W_OK | X_OK) == 0) return;
    e = errno;
  }
  notes.add(checkReport::severity::warning, logFileWarning(notes.path(), file, osErrorText(e)));
}

}  // namespace duskvale
