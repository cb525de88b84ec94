// The debug log: a file of time-stamped lines, written only when debugging is on.
//
// There is one logger, `syslog`, shared by every thread. The threads that log carry voice, and
// the file may sit on a slow memory card or be a FIFO that nobody reads, so no caller ever
// writes to it: `println` and `printHex` stamp the line with the clocks and copy its text (and,
// for a hex dump, the raw bytes) into a bounded queue, and a writer thread of the logger's own
// formats each line and writes it whole with one write. A line that finds the queue full is
// dropped and counted; "Log lines dropped: N" goes into the log before the next line that got
// in, or as soon as the queue has run empty. A file that refuses lines (a full disk) is said
// once on the console, and the lines it refuses are counted as dropped. A regular file is held
// to a size bound (LOG.maxsize): past it the file is renamed to "<path>.old" (replacing the one
// before) and a fresh one begins, which says so in its first line. The queue is guarded by `mu`, a
// leaf lock held for the copy alone, so lines keep the order in which their clocks were read. Ask
// `shouldDebug()` before building a line: nothing is copied when debugging is off.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "debuglog/done_count.h"
#include "settings/error.h"
#include "settings/info.h"
#include "settings/mutex.h"

namespace duskvale {

// The kinds of line that come with the traffic. Each kind is limited on its own, for each of
// a few keys (a channel, a reason and a channel), to kLinesPerSecond lines a second, so that a
// flood of one kind neither fills the card nor drowns the other kinds. What was held back is
// counted: the first line of a kind and key to get in after some were held back is preceded by
// "Suppressed K lines like the next", and when no such line comes, the writer thread writes
// 'Suppressed K "<kind>" lines on channel 0x41' once kQuietForCount has passed without one of
// them. Plain lines (start-up, counts) are never held back.
enum class lineKind : uint8_t { plain, fromHost, toHost, toChip, fromChip, dropped };
inline constexpr size_t kLineKinds = 6;

class logger {
 public:
  // Lines of one kind and key let through in one second: above what the serial line can carry
  // (921600 baud, about 282 of the shortest speech packets a second each way, all of them
  // on one channel at most), so that only a flood is cut, never traffic.
  static constexpr uint32_t kLinesPerSecond = 400;
  // How long after the last line held back of a kind and key its count is written, when no
  // line of that kind and key comes to carry it.
  static constexpr std::chrono::milliseconds kQuietForCount{250};
  // Keys per kind; a larger key counts as the last.
  static constexpr size_t kLineKeys = 64;

  static constexpr size_t kCapacity = 1024;  // lines waiting for the writer thread
  // The size bound of a regular log file when none is set (LOG.maxsize).
  static constexpr uint64_t kDefaultMaxBytes = uint64_t{64} << 20;
  // How long the writer waits for a file (a FIFO) that takes no bytes before it gives a line up.
  static constexpr std::chrono::milliseconds kWriteLimit{500};

  explicit logger(size_t capacity = kCapacity);
  logger(const logger&) = delete;
  logger& operator=(const logger&) = delete;
  // Gives the lines still queued up to kWriteLimit to reach the file, then stops the writer.
  ~logger();

  // Opens `path` for appending, creating it with mode 0644 (less the umask), without waiting
  // for a FIFO's reader (a FIFO that nobody has open fails with "no such device or address").
  // The writer thread starts with the first file. On failure the logger stays without a file
  // and every later line is dropped (until a reopen succeeds).
  failure open(const std::string& path) EXCLUDES(mu_);

  // Opens the path given to `open` again; lines logged from then on go to the new file, those
  // queued before still to the old one, so a log that has been renamed (rotated) is followed
  // by a fresh file at the configured path. When the path cannot be opened, the file in use (if
  // any) stays. Nothing happens when `open` was never called: debugging is off.
  failure reopen() EXCLUDES(mu_);

  // The size past which a regular log file is rotated (0: no bound). Takes effect with the next
  // line written. Any thread.
  void setMaxBytes(uint64_t bytes) { maxBytes_.store(bytes); }
  uint64_t maxBytes() const { return maxBytes_.load(); }

  // Appends "<time stamp> : <msg>\n". The time stamp is that of the call; the line reaches the
  // file a little later. Dropped when there is no file; a failed write loses it silently.
  // Never waits for the file; never called with infoMu held.
  void println(std::string_view msg) EXCLUDES(mu_, infoMu);

  // As println with the message made of `text`, one piece after another, then hexBytes(data).
  // Costs the caller a copy of the pieces and the bytes: the writer thread makes the hex dump.
  void printHex(std::initializer_list<std::string_view> text, std::span<const uint8_t> data)
      EXCLUDES(mu_, infoMu);
  // As printHex, for a line of traffic of `kind` about `key`, within the limit of that pair.
  // The test of the limit costs a few compares under mu_, and a line held back is not copied.
  void printHex(lineKind kind, size_t key, std::initializer_list<std::string_view> text,
                std::span<const uint8_t> data) EXCLUDES(mu_, infoMu);

  // As printHex, for a line about a host: "<head> <address> port <port><tail><hex dump>", the
  // address text made by the writer thread. When `fullSize` is larger than data.size(), the
  // bytes were cut from a datagram of that size, and the dump ends with a mark that says so.
  void printHex(lineKind kind, size_t key, std::initializer_list<std::string_view> head,
                const sockaddr_in6& host, std::string_view tail, std::span<const uint8_t> data,
                size_t fullSize = 0) EXCLUDES(mu_, infoMu);

  // Lines held back so far by the limits of the kinds of traffic.
  uint64_t suppressed() const { return suppressedTotal_.load(); }

  // Waits until every line queued before the call has been written (or given up), at most
  // `limit`. True when they all have.
  bool drain(std::chrono::milliseconds limit) EXCLUDES(mu_);

  // Lines dropped so far because the queue was full or the file did not take them in time.
  uint64_t dropped() const { return droppedTotal_.load(); }

 private:
  struct entry {
    timespec wall{};
    std::chrono::nanoseconds sinceStart{};
    std::string text;    // the message, then the raw bytes of the hex dump
    size_t hexFrom = 0;  // where the raw bytes begin in `text`
    int fd = -1;         // the file the line goes to
    uint64_t droppedBefore = 0;
    uint64_t suppressedBefore = 0;  // lines of its kind and key held back just before it
    bool hasHost = false;           // a host's address goes at hostAt
    size_t hostAt = 0;
    sockaddr_in6 host{};
    size_t fullSize = 0;  // the size of the datagram the dump was cut from, or 0
  };
  // The current one-second window of one kind and key.
  struct window {
    std::chrono::nanoseconds start{-1};  // since process start; negative: none yet
    uint32_t lines = 0;                   // let through in it
    uint64_t held = 0;                    // held back since the last line let through
    std::chrono::nanoseconds lastHeld{};  // when the last of those came
  };
  // A file replaced by a reopen, closed once the lines queued for it are written.
  struct retiredFile {
    int fd;
    uint64_t lastSeq;  // the number of lines queued before it was replaced
  };

  template <typename Fill>
  void post(lineKind kind, size_t key, Fill fill) EXCLUDES(mu_, infoMu);
  // Whether a line of `kind` about `key` read at `at` gets in; counts it either way. Sets
  // `heldBefore` to the lines held back before it when it does, and to 1 when it does not and
  // is the first held back since the last count.
  bool withinLimit(lineKind kind, size_t key, std::chrono::nanoseconds at, uint64_t& heldBefore)
      REQUIRES(mu_);
  void startWriter() REQUIRES(mu_);
  void loop() EXCLUDES(mu_);
  // The next line to write into `e`; false when there is none. `nextCheck` is set to when the
  // writer must look again without being woken (a count of held-back lines falls due), or to
  // a negative value for never.
  bool take(entry& e, uint64_t& unsaid, std::chrono::nanoseconds& nextCheck) EXCLUDES(mu_);
  // A count of held-back lines due at `now` into `e`, as a plain line; false when none is due.
  bool takeHeldCount(entry& e, std::chrono::nanoseconds now, std::chrono::nanoseconds& nextCheck)
      REQUIRES(mu_);
  void wakeWriter();
  // The writer's sleep: until wake_ is no longer `seen`, or `due` (since process start; a
  // negative value: no deadline) has come.
  void sleepUntil(uint32_t seen, std::chrono::nanoseconds due);
  // Writes `line` to `e.fd`, rotating a regular file that it would take past maxBytes_ first;
  // false when the file did not take it.
  bool writeLine(entry& e, const std::string& line) EXCLUDES(mu_);
  // Renames the file of `e` and opens a fresh one in its place, which `e` and the lines queued
  // for the old one then go to. False when the log had to stop (said on the console).
  bool rotate(entry& e) EXCLUDES(mu_);
  // Says a failed write on the console, once until a write succeeds again.
  void sayWriteFailure(int err);
  void closeRetired(bool all) REQUIRES(mu_);
  // Writes the line of `e`, or with `unsaid` the count of dropped lines alone; false when the
  // file did not take it in time.
  bool write(entry& e, uint64_t unsaid) EXCLUDES(mu_);

  mutex mu_;  // a leaf lock: held to queue or take one line, never across a write
  int f_ GUARDED_BY(mu_) = -1;        // the file new lines go to, or -1
  std::string path_ GUARDED_BY(mu_);  // as given to open; empty before
  std::vector<entry> ring_ GUARDED_BY(mu_);  // capacity slots; their buffers are reused
  size_t head_ GUARDED_BY(mu_) = 0;          // the oldest queued line
  size_t count_ GUARDED_BY(mu_) = 0;         // lines queued
  uint64_t queuedSeq_ GUARDED_BY(mu_) = 0;   // lines that ever got in
  uint64_t takenSeq_ GUARDED_BY(mu_) = 0;    // lines the writer has taken out
  uint64_t droppedUnsaid_ GUARDED_BY(mu_) = 0;
  std::vector<retiredFile> retired_ GUARDED_BY(mu_);
  window windows_[kLineKinds][kLineKeys] GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool writerStarted_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> droppedTotal_{0};
  std::atomic<uint64_t> suppressedTotal_{0};
  doneCount finished_;                 // lines the writer is done with
  std::atomic<uint32_t> wake_{0};      // bumped after each change the writer waits for
  std::atomic<bool> writerAsleep_{false};
  std::mutex sleepMu_;  // for the writer's sleep alone; a leaf
  std::condition_variable sleep_;
  std::atomic<uint64_t> maxBytes_{kDefaultMaxBytes};
  // The writer thread's own: the file it has sized, its size, whether it is bounded, and
  // whether the last write failed.
  int sizedFd_ = -1;    // the writer's own, and closeRetired's under mu_ on the writer thread
  int stoppedFd_ = -1;  // a file the bound stopped (rotation failed); its lines are dropped
  uint64_t size_ = 0;
  bool bounded_ = false;
  bool failing_ = false;
  bool rotationSaid_ = false;
  std::thread writer_;                 // set once, under mu_, by the first successful open
};

// The daemon's one debug log. Bridge assembly opens it when debugging is on.
extern logger syslog;

// Whether debugging is on: `debug` of info as this thread's copies hold it (settings/live.h), so
// asking costs a packet no lock.
bool shouldDebug() EXCLUDES(infoMu);

// Two upper-case hex digits and a space per byte: {0x61, 0x00, 0x0A} gives "61 00 0A ".
std::string hexBytes(std::span<const uint8_t> data);

// Appends hexBytes(data) to `out`.
void appendHexBytes(std::string& out, std::span<const uint8_t> data);

// The text of the line that tells how many lines were dropped.
std::string droppedLogLinesText(uint64_t dropped);

// The text of the line that tells how many lines like the next were held back by their limit.
std::string suppressedLinesText(uint64_t held);

// The text of the line that tells how many lines of `kind` about `key` were held back, written
// once they stopped: "Suppressed 12 \"From\" lines on channel 0x41".
std::string heldCountText(lineKind kind, size_t key, uint64_t held);

// The mark at the end of a hex dump cut from a datagram of `fullSize` bytes.
std::string cutMarkText(size_t fullSize);

// The time stamp of a log line for the current moment (wall clock, zone, monotonic reading).
std::string logTimestamp();

// The time stamp for wall-clock time `wall` read `sinceStart` after the process started, in
// the local zone.
std::string logTimestamp(const timespec& wall, std::chrono::nanoseconds sinceStart);

// The time stamp for local time `local` (with its tm_gmtoff and tm_zone), `nsec` nanoseconds
// into its second, `sinceStart` after the process started:
// "2025-03-14 08:26:53.58979 +0000 UTC m=+0.012500000". The fraction loses its trailing zeros
// and is left out with its dot when zero; when the zone has no abbreviation, or only a numeric
// one such as "-03", the offset stands in its place.
std::string formatTimestamp(const std::tm& local, long nsec, std::chrono::nanoseconds sinceStart);

}  // namespace duskvale
