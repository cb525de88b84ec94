#include "debuglog/log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "settings/info.h"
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

// Writes all of `line`, waiting for a file that takes nothing at the moment (a full FIFO) until
// `deadline`; false when the line could not be written whole.
bool writeWithin(int fd, std::string_view line, std::chrono::steady_clock::time_point deadline) {
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
  return true;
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
  wake_.fetch_add(1);
  wake_.notify_one();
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
  wake_.fetch_add(1);
  wake_.notify_one();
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

bool logger::withinLimit(lineKind kind, size_t key, std::chrono::nanoseconds at,
                         uint64_t& heldBefore) {
  window& w = windows_[static_cast<size_t>(kind)][key < kLineKeys ? key : kLineKeys - 1];
  if (w.start.count() < 0 || at - w.start >= std::chrono::seconds(1)) {
    w.start = at;
    w.lines = 0;
  }
  if (w.lines >= kLinesPerSecond) {
    ++w.held;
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
    if (kind != lineKind::plain && !withinLimit(kind, key, at, heldBefore)) return;
    if (count_ == ring_.size()) {
      ++droppedUnsaid_;
      droppedTotal_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    entry& e = ring_[(head_ + count_) % ring_.size()];
    // Read under the lock, so the lines' readings never go back from one line to the next.
    clock_gettime(CLOCK_REALTIME, &e.wall);
    e.sinceStart = at;
    fill(e);  // into the slot's own buffer: no allocation once it has held a line this long
    e.fd = f_;
    e.suppressedBefore = heldBefore;
    e.droppedBefore = droppedUnsaid_;
    droppedUnsaid_ = 0;
    ++count_;
    ++queuedSeq_;
  }
  wake_.fetch_add(1);
  wake_.notify_one();  // a system call only when the writer sleeps
}

bool logger::take(entry& e, uint64_t& unsaid) {
  mutexLock lock(mu_);
  if (stopping_) return false;  // what is still queued is dropped
  if (count_ == 0) {
    // Caught up: lines dropped since the last one that got in are said now, and the files
    // that reopens replaced have had all their lines.
    closeRetired(true);
    unsaid = f_ >= 0 ? droppedUnsaid_ : 0;
    droppedUnsaid_ = 0;
    if (unsaid > 0) {
      clock_gettime(CLOCK_REALTIME, &e.wall);
      e.sinceStart = std::chrono::steady_clock::now() - processStart;
      e.text.clear();
      e.hexFrom = 0;
      e.fd = f_;
      e.droppedBefore = 0;
      e.suppressedBefore = 0;
      return true;
    }
    return false;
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

void logger::closeRetired(bool all) {
  // A file is closed once the writer has taken the last line queued for it; the line taken just
  // now is written after this, so a file stays open while that line may still need it.
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (all || it->lastSeq < takenSeq_) {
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
  for (;;) {
    // Read before looking at the queue: a line that comes after the look has bumped it since,
    // so the wait below returns at once.
    const uint32_t seen = wake_.load();
    if (take(e, unsaid)) {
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
        if (unsaid > 0) wake_.wait(seen);
      }
      if (unsaid == 0) finished_.fetch_add(1);
      continue;
    }
    {
      mutexLock lock(mu_);
      if (stopping_) return;
    }
    wake_.wait(seen);
  }
}

bool logger::write(entry& e, uint64_t unsaid) {
  const std::string stamp = logTimestamp(e.wall, e.sinceStart);
  const auto deadline = std::chrono::steady_clock::now() + kWriteLimit;
  if (unsaid > 0 || e.droppedBefore > 0) {
    const uint64_t n = unsaid > 0 ? unsaid : e.droppedBefore;
    const std::string said = stamp + " : " + droppedLogLinesText(n) + "\n";
    if (!writeWithin(e.fd, said, deadline)) {
      if (unsaid > 0) return false;
      // Not said: the count goes on with the line that follows.
      mutexLock lock(mu_);
      droppedUnsaid_ += n;
    }
    if (unsaid > 0) return true;
  }
  const std::string_view text(e.text);
  std::string line;
  line.reserve(stamp.size() + 3 + e.hexFrom + 3 * (text.size() - e.hexFrom) + 1);
  if (e.suppressedBefore > 0) {  // said in the same write as the line it speaks of
    line += stamp;
    line += " : ";
    line += suppressedLinesText(e.suppressedBefore);
    line += '\n';
  }
  line += stamp;
  line += " : ";
  line += text.substr(0, e.hexFrom);
  const auto* raw = reinterpret_cast<const uint8_t*>(text.data());
  appendHexBytes(line, std::span<const uint8_t>(raw + e.hexFrom, text.size() - e.hexFrom));
  line += '\n';
  // A line that cannot be written whole in time is lost, as a debug line may be.
  return writeWithin(e.fd, line, deadline);
}

bool logger::drain(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  uint64_t target;
  {
    mutexLock lock(mu_);
    target = queuedSeq_;
  }
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    if (finished_.load() >= target) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string droppedLogLinesText(uint64_t dropped) {
  return "Log lines dropped: " + std::to_string(dropped);
}

std::string suppressedLinesText(uint64_t held) {
  return "Suppressed " + std::to_string(held) + " lines like the next";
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
