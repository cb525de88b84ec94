#include "debuglog/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "settings/info.h"

namespace duskvale {

namespace {

// The monotonic reading at start-up: every log line tells how long the process has run. It is
// taken while static objects are built, before main.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();

void appendOffset(std::string& out, long gmtoffSeconds) {
  long minutes = gmtoffSeconds / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  char buf[24];
  std::snprintf(buf, sizeof buf, "%c%02ld%02ld", sign, minutes / 60, minutes % 60);
  out += buf;
}

// tz data writes "-03" or "+0530" where no zone abbreviation exists; those say nothing the
// offset does not, so the offset is printed in the usual form instead.
bool isNumericZoneName(const char* name) {
  if (name[0] != '+' && name[0] != '-') return false;
  if (name[1] == '\0') return false;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

void appendMonotonic(std::string& out, std::chrono::nanoseconds sinceStart) {
  long long ns = sinceStart.count();
  char sign = ns < 0 ? '-' : '+';
  if (ns < 0) ns = -ns;
  char buf[40];
  std::snprintf(buf, sizeof buf, " m=%c%lld.%09lld", sign, ns / 1000000000, ns % 1000000000);
  out += buf;
}

int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

}  // namespace

logger syslog;

logger::~logger() {
  if (f_ >= 0) ::close(f_);
}

failure logger::open(const std::string& path) {
  int fd = openForAppending(path);
  const int openErr = errno;
  mutexLock lock(mu_);
  path_ = path;  // kept even when the open failed: a reopen tries again
  if (fd < 0) return error{"open " + path + ": " + osErrorText(openErr)};
  if (f_ >= 0) ::close(f_);  // only bridge assembly opens it, once; a second open wins
  f_ = fd;
  return std::nullopt;
}

failure logger::reopen() {
  std::string path;
  {
    mutexLock lock(mu_);
    path = path_;
  }
  if (path.empty()) return std::nullopt;
  // Opened before the lock is taken, so lines from other threads wait only for the swap.
  int fd = openForAppending(path);
  if (fd < 0) return error{"open " + path + ": " + osErrorText(errno)};
  int old;
  {
    mutexLock lock(mu_);
    old = f_;
    f_ = fd;
  }
  if (old >= 0) ::close(old);
  return std::nullopt;
}

void logger::println(std::string_view msg) {
  mutexLock lock(mu_);
  if (f_ < 0) return;
  std::string line = logTimestamp();
  line.reserve(line.size() + msg.size() + 4);
  line += " : ";
  line += msg;
  line += '\n';
  // O_APPEND writes to a regular file are whole unless the disk is full; what cannot be
  // written is lost, as a debug line may be.
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(f_, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

bool shouldDebug() {
  readerLock lock(infoMu);
  return info.debug;
}

std::string hexBytes(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Sized once and filled in place: appending a character at a time checks the capacity for
  // every one of the three per byte.
  std::string out(3 * data.size(), ' ');
  char* o = out.data();
  for (uint8_t b : data) {
    o[0] = kDigits[b >> 4];
    o[1] = kDigits[b & 0x0F];
    o += 3;
  }
  return out;
}

std::string formatTimestamp(const std::tm& local, long nsec, std::chrono::nanoseconds sinceStart) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string out = buf;
  if (nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", nsec);
    std::string fraction = buf;
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += fraction;
  }
  out += ' ';
  appendOffset(out, local.tm_gmtoff);
  out += ' ';
  if (local.tm_zone == nullptr || local.tm_zone[0] == '\0' || isNumericZoneName(local.tm_zone)) {
    appendOffset(out, local.tm_gmtoff);
  } else {
    out += local.tm_zone;
  }
  appendMonotonic(out, sinceStart);
  return out;
}

std::string logTimestamp() {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  auto sinceStart = std::chrono::steady_clock::now() - processStart;
  std::tm local{};
  localtime_r(&wall.tv_sec, &local);
  return formatTimestamp(local, wall.tv_nsec,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(sinceStart));
}

}  // namespace duskvale
