#include "debuglog/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "debuglog/console.h"
#include "settings/config_text.h"
#include "settings/info.h"
#include "settings/write_all.h"
#include "settings/live.h"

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

// Non-blocking, so that neither the open nor a write ever waits for a FIFO's reader: the
// writer thread waits for such a file itself, with a deadline. A regular file ignores the flag.
int openForAppending(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
}

// The text of a failed write for the console.
std::string writeFailureText(int err) {
  if (err == ETIMEDOUT) {
    return "it took nothing for " + std::to_string(logger::kWriteLimit.count()) + " ms";
  }
  return osErrorText(err);
}

// "192.0.2.10 port 40000", "2001:db8::10 port 40000".
void appendHost(std::string& out, const sockaddr_in6& host) {
  ipAddress a;
  std::memcpy(a.data(), host.sin6_addr.s6_addr, a.size());
  out += addressText(a);
  out += " port ";
  out += std::to_string(ntohs(host.sin6_port));
}

std::string_view kindName(lineKind kind) {
  switch (kind) {
    case lineKind::fromHost:
      return "\"From\"";
    case lineKind::toHost:
      return "\"To host\"";
    case lineKind::toChip:
      return "\"To chip\"";
    case lineKind::fromChip:
      return "\"From chip\"";
    case lineKind::dropped:
      return "\"Dropped\"";
    case lineKind::plain:
      break;
  }
  return "plain";
}

}  // namespace

logger syslog;

logger::logger(size_t capacity) : ring_(capacity < 1 ? 1 : capacity) {}

logger::~logger() {
  drain(kWriteLimit);
  {
    mutexLock lock(mu_);
    stopping_ = true;
  }
  wakeWriter();
  if (writer_.joinable()) writer_.join();
  mutexLock lock(mu_);
  closeRetired(true);
  if (f_ >= 0) ::close(f_);
}

failure logger::open(const std::string& path) {
  int fd = openForAppending(path);
  const int openErr = errno;
  mutexLock lock(mu_);
  path_ = path;  // kept even when the open failed: a reopen tries again
  if (fd < 0) return error{"open " + path + ": " + osErrorText(openErr)};
  // Only bridge assembly opens it, once; a second open wins, as a reopen does.
  if (f_ >= 0) retired_.push_back({f_, queuedSeq_});
  f_ = fd;
  startWriter();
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
  {
    mutexLock lock(mu_);
    // The lines already queued still go to the old file, which the writer closes after them.
    if (f_ >= 0) retired_.push_back({f_, queuedSeq_});
    f_ = fd;
    startWriter();
  }
  wakeWriter();
  return std::nullopt;
}

void logger::startWriter() {
  if (writerStarted_) return;
  writerStarted_ = true;
  writer_ = std::thread([this] { loop(); });
}

void logger::println(std::string_view msg) {
  post(lineKind::plain, 0, [&](entry& e) {
    e.text.assign(msg);
    e.hexFrom = e.text.size();
  });
}

void logger::printHex(std::initializer_list<std::string_view> text, std::span<const uint8_t> data) {
  printHex(lineKind::plain, 0, text, data);
}

void logger::printHex(lineKind kind, size_t key, std::initializer_list<std::string_view> text,
                      std::span<const uint8_t> data) {
  post(kind, key, [&](entry& e) {
    e.text.clear();
    for (std::string_view piece : text) e.text.append(piece);
    e.hexFrom = e.text.size();
    e.text.append(reinterpret_cast<const char*>(data.data()), data.size());
  });
}

void logger::printHex(lineKind kind, size_t key, std::initializer_list<std::string_view> head,
                      const sockaddr_in6& host, std::string_view tail,
                      std::span<const uint8_t> data, size_t fullSize) {
  post(kind, key, [&](entry& e) {
    e.text.clear();
    for (std::string_view piece : head) e.text.append(piece);
    e.hasHost = true;
    e.hostAt = e.text.size();
    e.host = host;
    e.text.append(tail);
    e.hexFrom = e.text.size();
    e.text.append(reinterpret_cast<const char*>(data.data()), data.size());
    e.fullSize = fullSize > data.size() ? fullSize : 0;
  });
}

bool logger::withinLimit(lineKind kind, size_t key, std::chrono::nanoseconds at,
                         uint64_t& heldBefore) {
  window& w = windows_[static_cast<size_t>(kind)][key < kLineKeys ? key : kLineKeys - 1];
  if (w.start.count() < 0 || at - w.start >= std::chrono::seconds(1)) {
    w.start = at;
    w.lines = 0;
  }
  if (w.lines >= kLinesPerSecond) {
    // The first line held back wakes the writer, which then writes the count once they stop.
    if (w.held++ == 0) heldBefore = 1;
    w.lastHeld = at;
    suppressedTotal_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  ++w.lines;
  heldBefore = std::exchange(w.held, 0);
  return true;
}

template <typename Fill>
void logger::post(lineKind kind, size_t key, Fill fill) {
  {
    mutexLock lock(mu_);
    if (f_ < 0) return;
    uint64_t heldBefore = 0;
    const std::chrono::nanoseconds at = std::chrono::steady_clock::now() - processStart;
    if (kind != lineKind::plain && !withinLimit(kind, key, at, heldBefore)) {
      // Held back. The first one since its kind's last count wakes the writer, which writes
      // the count once they stop; the others cost nothing more.
      if (heldBefore == 0) return;
    } else {
      if (count_ == ring_.size()) {
        ++droppedUnsaid_;
        droppedTotal_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      entry& e = ring_[(head_ + count_) % ring_.size()];
      // Read under the lock, so the lines' readings never go back from one line to the next.
      clock_gettime(CLOCK_REALTIME, &e.wall);
      e.sinceStart = at;
      e.hasHost = false;
      e.fullSize = 0;
      fill(e);  // into the slot's own buffer: no allocation once it has held a line this long
      e.fd = f_;
      e.suppressedBefore = heldBefore;
      e.droppedBefore = droppedUnsaid_;
      droppedUnsaid_ = 0;
      ++count_;
      ++queuedSeq_;
    }
  }
  wakeWriter();
}

void logger::wakeWriter() {
  wake_.fetch_add(1);
  // The lock and the system call only when the writer sleeps: it tests wake_ under sleepMu_
  // after saying it is asleep, so it either sees the bump or is woken.
  if (!writerAsleep_.load()) return;
  std::lock_guard lock(sleepMu_);
  sleep_.notify_one();
}

bool logger::take(entry& e, uint64_t& unsaid, std::chrono::nanoseconds& nextCheck) {
  mutexLock lock(mu_);
  nextCheck = std::chrono::nanoseconds(-1);
  if (stopping_) return false;  // what is still queued is dropped
  if (count_ == 0) {
    // Caught up: lines dropped since the last one that got in are said now, and the files
    // that reopens replaced have had all their lines.
    closeRetired(true);
    unsaid = f_ >= 0 ? droppedUnsaid_ : 0;
    droppedUnsaid_ = 0;
    const std::chrono::nanoseconds now = std::chrono::steady_clock::now() - processStart;
    if (unsaid > 0) {
      clock_gettime(CLOCK_REALTIME, &e.wall);
      e.sinceStart = now;
      e.text.clear();
      e.hexFrom = 0;
      e.fd = f_;
      e.droppedBefore = 0;
      e.suppressedBefore = 0;
      e.hasHost = false;
      e.fullSize = 0;
      return true;
    }
    return takeHeldCount(e, now, nextCheck);
  }
  // Swapped, not copied: the slot keeps the writer's old buffer for a later line.
  entry& slot = ring_[head_];
  std::swap(e, slot);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  ++takenSeq_;
  closeRetired(false);
  unsaid = 0;
  return true;
}

bool logger::takeHeldCount(entry& e, std::chrono::nanoseconds now,
                           std::chrono::nanoseconds& nextCheck) {
  if (f_ < 0) return false;
  for (size_t k = 0; k < kLineKinds; ++k) {
    for (size_t key = 0; key < kLineKeys; ++key) {
      window& w = windows_[k][key];
      if (w.held == 0) continue;
      const std::chrono::nanoseconds due = w.lastHeld + kQuietForCount;
      if (due > now) {
        if (nextCheck.count() < 0 || due < nextCheck) nextCheck = due;
        continue;
      }
      clock_gettime(CLOCK_REALTIME, &e.wall);
      e.sinceStart = now;
      e.text = heldCountText(static_cast<lineKind>(k), key, std::exchange(w.held, 0));
      e.hexFrom = e.text.size();
      e.fd = f_;
      e.droppedBefore = 0;
      e.suppressedBefore = 0;
      e.hasHost = false;
      e.fullSize = 0;
      // Counted as queued and taken, so that a drain waits for it like any other line.
      ++queuedSeq_;
      ++takenSeq_;
      return true;
    }
  }
  return false;
}

void logger::closeRetired(bool all) {
  // A file is closed once the writer has taken the last line queued for it; the line taken just
  // now is written after this, so a file stays open while that line may still need it.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (all || it->lastSeq < takenSeq_) {
      if (it->fd == sizedFd_) sizedFd_ = -1;  // the number may come back for another file
      if (it->fd == stoppedFd_) stoppedFd_ = -1;
      ::close(it->fd);
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void logger::loop() {
  entry e;
  uint64_t unsaid = 0;
  std::chrono::nanoseconds nextCheck{-1};
  for (;;) {
    // Read before looking at the queue: a line that comes after the look has bumped it since,
    // so the wait below returns at once.
    const uint32_t seen = wake_.load();
    if (take(e, unsaid, nextCheck)) {
      if (!write(e, unsaid)) {
        // Given up (a FIFO nobody reads, a full disk): counted with the lines the full queue
        // dropped, and said as they are once the file takes lines again.
        const uint64_t lost = unsaid > 0 ? unsaid : 1;
        {
          mutexLock lock(mu_);
          droppedUnsaid_ += lost;
        }
        if (unsaid == 0) droppedTotal_.fetch_add(1, std::memory_order_relaxed);
        // With nothing queued, the count waits for the next line rather than being tried
        // again and again on a file that takes nothing.
        if (unsaid > 0) {
          nextCheck = std::chrono::nanoseconds(-1);
          sleepUntil(seen, nextCheck);
        }
      }
      if (unsaid == 0) finished_.add();
      continue;
    }
    {
      mutexLock lock(mu_);
      if (stopping_) return;
    }
    sleepUntil(seen, nextCheck);
  }
}

void logger::sleepUntil(uint32_t seen, std::chrono::nanoseconds due) {
  writerAsleep_.store(true);
  {
    std::unique_lock lock(sleepMu_);
    auto woken = [&] { return wake_.load() != seen; };
    if (due.count() < 0) {
      sleep_.wait(lock, woken);
    } else {
      sleep_.wait_until(lock, processStart + due, woken);
    }
  }
  writerAsleep_.store(false);
}

bool logger::write(entry& e, uint64_t unsaid) {
  const std::string stamp = logTimestamp(e.wall, e.sinceStart);
  if (unsaid > 0 || e.droppedBefore > 0) {
    const uint64_t n = unsaid > 0 ? unsaid : e.droppedBefore;
    const std::string said = stamp + " : " + droppedLogLinesText(n) + "\n";
    if (!writeLine(e, said)) {
      if (unsaid > 0) return false;
      // Not said: the count goes on with the line that follows.
      mutexLock lock(mu_);
      droppedUnsaid_ += n;
    }
    if (unsaid > 0) return true;
  }
  const std::string_view text(e.text);
  std::string line;
  line.reserve(2 * stamp.size() + 100 + e.hexFrom + 3 * (text.size() - e.hexFrom));
  if (e.suppressedBefore > 0) {  // said in the same write as the line it speaks of
    line += stamp;
    line += " : ";
    line += suppressedLinesText(e.suppressedBefore);
    line += '\n';
  }
  line += stamp;
  line += " : ";
  if (e.hasHost) {
    line += text.substr(0, e.hostAt);
    line += ' ';
    appendHost(line, e.host);
    line += text.substr(e.hostAt, e.hexFrom - e.hostAt);
  } else {
    line += text.substr(0, e.hexFrom);
  }
  const auto* raw = reinterpret_cast<const uint8_t*>(text.data());
  appendHexBytes(line, std::span<const uint8_t>(raw + e.hexFrom, text.size() - e.hexFrom));
  if (e.fullSize > 0) line += cutMarkText(e.fullSize);
  line += '\n';
  // A line that cannot be written whole in time is lost, as a debug line may be.
  return writeLine(e, line);
}

bool logger::writeLine(entry& e, const std::string& line) {
  if (e.fd == stoppedFd_) return false;  // queued before the log stopped at its bound
  if (e.fd != sizedFd_) {
    // A file not seen before: its size so far, if it is one that grows (a FIFO, /dev/null or a
    // terminal is not bounded).
    struct stat st {};
    sizedFd_ = e.fd;
    bounded_ = ::fstat(e.fd, &st) == 0 && S_ISREG(st.st_mode);
    size_ = bounded_ ? static_cast<uint64_t>(st.st_size) : 0;
  }
  const uint64_t bound = maxBytes_.load();
  if (bounded_ && bound > 0 && size_ > 0 && size_ + line.size() > bound && !rotate(e)) {
    return false;
  }
  const int err = writeAllBefore(e.fd, line, std::chrono::steady_clock::now() + kWriteLimit);
  if (err != 0) {
    sayWriteFailure(err);
    return false;
  }
  if (failing_) {
    failing_ = false;
    consoleLine("Debug log written again");
  }
  size_ += line.size();
  return true;
}

void logger::sayWriteFailure(int err) {
  if (failing_) return;
  failing_ = true;
  constexpr std::string_view kUntil =
      "; its lines are dropped and counted until it takes them again";
  consoleLine("Cannot write the debug log:", writeFailureText(err) + std::string(kUntil));
}

bool logger::rotate(entry& e) {
  const int old = e.fd;
  std::string path;
  {
    mutexLock lock(mu_);
    // A file a reopen has replaced was renamed by whoever asked for the reopen: the lines still
    // queued for it go there, and the file now at the path is not this one to rename.
    if (f_ != old) return true;
    path = path_;
  }
  const std::string kept = path + ".old";
  const std::string bound = std::to_string(maxBytes_.load());
  int fd = -1;
  std::string why;
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    why = "rename " + path + ": " + osErrorText(errno);
  } else if ((fd = openForAppending(path)) < 0) {
    why = "open " + path + ": " + osErrorText(errno);
  }
  {
    mutexLock lock(mu_);
    if (fd < 0) {
      // Stopped, rather than let grow past the bound; a reopen (SIGHUP) starts it again. The
      // file is closed once the lines queued for it are dropped.
      if (f_ == old) f_ = -1;
      retired_.push_back({old, queuedSeq_});
      stoppedFd_ = old;
    } else {
      // A reopen may have put another file in place meanwhile: then the new one takes only
      // the lines queued for the old one, and is closed after them.
      if (f_ == old) {
        f_ = fd;
      } else {
        retired_.push_back({fd, queuedSeq_});
      }
      // The lines queued for the old file go to the new one.
      for (size_t i = 0; i < count_; ++i) {
        entry& q = ring_[(head_ + i) % ring_.size()];
        if (q.fd == old) q.fd = fd;
      }
    }
    // The old file is closed once nothing refers to it: by now only retired entries may.
    bool retiredAlready = false;
    for (const retiredFile& r : retired_) retiredAlready |= r.fd == old;
    if (!retiredAlready && fd >= 0) ::close(old);
    if (fd >= 0) sizedFd_ = fd;
  }
  if (fd < 0) {
    consoleLine("Debug log reached its bound of " + bound +
                " bytes (LOG.maxsize) and is stopped: " + why);
    return false;
  }
  e.fd = fd;
  size_ = 0;
  const std::string said = "Debug log reached its bound of " + bound +
                           " bytes (LOG.maxsize): the lines before are in " + kept;
  if (!rotationSaid_) {  // once: it is rotated the same way each time
    rotationSaid_ = true;
    consoleLine(said);
  }
  const std::string first = logTimestamp() + " : " + said + "\n";
  if (writeAllBefore(fd, first, std::chrono::steady_clock::now() + kWriteLimit) == 0) {
    size_ += first.size();
  }
  return true;
}

bool logger::drain(std::chrono::milliseconds limit) {
  uint64_t target;
  {
    mutexLock lock(mu_);
    target = queuedSeq_;
  }
  return finished_.waitFor(target, limit);
}

std::string droppedLogLinesText(uint64_t dropped) {
  return "Log lines dropped: " + std::to_string(dropped);
}

std::string suppressedLinesText(uint64_t held) {
  return "Suppressed " + std::to_string(held) + " lines like the next";
}

std::string heldCountText(lineKind kind, size_t key, uint64_t held) {
  // Every kind keys its lines by channel (0-2, 3 for none or the daemon's own), the dropped
  // ones by reason and channel.
  const size_t ch = kind == lineKind::dropped ? key % 4 : key;
  std::string out =
      "Suppressed " + std::to_string(held) + " " + std::string(kindName(kind)) + " lines ";
  if (ch < 3) {
    char name[8];
    std::snprintf(name, sizeof name, "0x%02X", static_cast<unsigned>(0x40 + ch));
    out += "on channel ";
    out += name;
  } else {
    out += "of no channel or the daemon's own";
  }
  return out;
}

std::string cutMarkText(size_t fullSize) {
  return "[cut here: the datagram had " + std::to_string(fullSize) + " bytes]";
}

bool shouldDebug() { return liveView().debug; }

std::string hexBytes(std::span<const uint8_t> data) {
  std::string out;
  appendHexBytes(out, data);
  return out;
}

void appendHexBytes(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Sized once and filled in place: appending a character at a time checks the capacity for
  // every one of the three per byte.
  const size_t from = out.size();
  out.resize(from + 3 * data.size(), ' ');
  char* o = out.data() + from;
  for (uint8_t b : data) {
    o[0] = kDigits[b >> 4];
    o[1] = kDigits[b & 0x0F];
    o += 3;
  }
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
  return logTimestamp(wall, std::chrono::steady_clock::now() - processStart);
}

std::string logTimestamp(const timespec& wall, std::chrono::nanoseconds sinceStart) {
  std::tm local{};
  localtime_r(&wall.tv_sec, &local);
  return formatTimestamp(local, wall.tv_nsec, sinceStart);
}

}  // namespace duskvale
