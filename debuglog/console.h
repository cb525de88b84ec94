// Console messages: one line per message on standard output.
//
// Standard output is usually a pipe (a service manager, a test), and a pipe whose reader is
// slow, stuck or gone must never hold up a thread that carries voice. So once the daemon runs,
// lines go through a small bounded queue to a console thread of their own, which writes each
// line to descriptor 1 in one write (nothing sits in a stream buffer). Putting a line in the
// queue never waits, not even for a lock; a line that finds the queue full is dropped and
// counted, and the count is printed ("Console lines dropped: 12") before the next line that got
// in, or as soon as the queue has run empty. Before the console thread starts (start-up and its
// error exits) each line is written at once by the thread that prints it, so those lines keep
// their order and are out before the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "debuglog/done_count.h"

namespace duskvale {

// How much a console line matters, as the journal files it (sd-daemon's levels).
enum class consolePriority : uint8_t { fault = 3, warning = 4, information = 6 };

// The priority of a line by its fixed text: start-up failures, lost service and failed writes
// are errors; what the daemon works around by itself (a lost port, an ignored value, dropped
// lines) is a warning; everything else is information.
consolePriority priorityOf(std::string_view line);

// Whether descriptor `fd` is the stream that $JOURNAL_STREAM (`journalStream`, "<device>:
// <inode>" in decimal; null when unset) names: the service manager connected it to the
// journal. Only then do console lines carry a priority prefix ("<3>"), which the journal takes
// off and files the line under; a terminal or a pipe gets the texts as they are.
bool isJournalStream(const char* journalStream, int fd);

// "<3>" for an error and so on when standard output is the journal (decided once, from the
// environment the process started with), else empty.
std::string_view journalPrefix(consolePriority p);

// Prints `text` and a newline.
void consoleLine(std::string_view text);

// Prints `label`, one space, `value` and a newline ("Product ID: AMBE3003F"). `value` is
// written byte for byte, without escaping.
void consoleLine(std::string_view label, std::string_view value);

// Prints `text` and a newline with the priority given rather than the one its text has.
void consoleLineAt(consolePriority p, std::string_view text);

// From now on console lines go through the queue to a console thread that lives as long as the
// process. Start-up thread, once, before the threads that print are started.
void startConsoleThread();

// On the way out: gives the lines still queued up to `limit` to reach standard output. True
// when they all did, or when no console thread runs. Never waits longer than `limit`, whatever
// standard output does.
bool drainConsole(std::chrono::milliseconds limit);

// The text of the line that tells how many lines were dropped, newline included.
std::string droppedLinesText(uint64_t dropped);

// A bounded queue of lines and the thread that writes them to a descriptor, one write per
// line, in the order they got in. `post` may be called from any number of threads at once and
// never waits; the queue is a ring of slots that producers claim with a compare-and-swap and
// the one writer thread frees. The descriptor is not owned.
class consoleWriter {
 public:
  static constexpr size_t kCapacity = 1024;  // lines

  // Starts the writer thread. `capacity` is rounded up to a power of two.
  explicit consoleWriter(int fd, size_t capacity = kCapacity);
  // Stops and joins the writer thread, dropping what is still queued. The thread must not be
  // stuck in a write: whoever reads the descriptor keeps reading until then.
  ~consoleWriter();
  consoleWriter(const consoleWriter&) = delete;
  consoleWriter& operator=(const consoleWriter&) = delete;

  // Queues `line` (its newline included) for the writer thread; drops and counts it when the
  // queue is full. Any thread; never waits.
  void post(std::string line);

  // Waits until every line that got into the queue before the call has been written (or its
  // write failed), at most `limit`. True when they all have.
  bool drain(std::chrono::milliseconds limit);

  // Lines dropped so far because the queue was full.
  uint64_t dropped() const { return droppedTotal_.load(); }

 private:
  struct slot {
    // The slot's turn: its index plus capacity times the laps done. Free for the producer whose
    // position equals it, holding a line for the reader when it equals that position plus 1.
    std::atomic<uint64_t> turn{0};
    std::string line;
    uint64_t droppedBefore = 0;  // lines dropped since the last count was said
  };

  bool tryPush(std::string& line);
  bool tryPop(std::string& line, uint64_t& droppedBefore);
  void loop();
  void writeLine(std::string_view line) const;

  const int fd_;
  const size_t mask_;  // capacity - 1
  std::unique_ptr<slot[]> slots_;
  std::atomic<uint64_t> pushAt_{0};  // the next position a producer claims
  uint64_t popAt_ = 0;               // the writer thread's own: the next position it reads

  std::atomic<uint64_t> droppedUnsaid_{0};  // dropped, not yet said in a line
  std::atomic<uint64_t> droppedTotal_{0};
  std::atomic<uint64_t> accepted_{0};  // lines that got in
  doneCount finished_;                 // lines the writer thread is done with
  std::atomic<uint32_t> wake_{0};      // bumped after each change the writer waits for
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace duskvale
