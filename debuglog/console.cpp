#include "debuglog/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "settings/write_all.h"

namespace duskvale {

namespace {

// How long the console thread waits for standard output to take a line that it cannot take at
// once (a pipe that does not block and is full) before the line is given up.
constexpr std::chrono::milliseconds kConsoleWriteLimit{1000};

// One write per line keeps lines from different threads whole on a pipe; a short write (a
// full pipe, a signal) is finished rather than lost. A failure loses the message: the daemon
// goes on.
void printTo(int fd, std::string_view line) {
  (void)writeAllBefore(fd, line, std::chrono::steady_clock::now() + kConsoleWriteLimit);
}

// Set once by startConsoleThread; the writer it points to lives as long as the process.
std::atomic<consoleWriter*> theConsole{nullptr};

void print(std::string line) {
  if (consoleWriter* w = theConsole.load(std::memory_order_acquire)) {
    w->post(std::move(line));
  } else {
    printTo(STDOUT_FILENO, line);
  }
}

// Start of a line's fixed text and its priority; the first that matches wins.
struct knownLine {
  std::string_view start;
  consolePriority priority;
};

constexpr knownLine kKnownLines[] = {
    {"Failed loading config:", consolePriority::fault},
    {"Failed opening serial port:", consolePriority::fault},
    {"Failed serving UDP ports:", consolePriority::fault},
    {"No usable SECURITY.allowfrom address:", consolePriority::fault},
    {"Error in writing to serial:", consolePriority::fault},
    {"Thread stalled:", consolePriority::fault},
    {"Refused sender not on SECURITY.allowfrom:", consolePriority::warning},
    {"Serial port lost:", consolePriority::warning},
    {"Serial adapter", consolePriority::warning},
    {"Chip does not answer", consolePriority::warning},
    {"Chip stopped answering", consolePriority::warning},
    {"Chip restarted by itself", consolePriority::warning},
    {"Serial parse issue", consolePriority::warning},
    {"Comport is nil", consolePriority::warning},
    {"Console lines dropped:", consolePriority::warning},
    {"Cannot write the debug log:", consolePriority::warning},
    {"Debug log reached its bound", consolePriority::warning},
    {"Cannot write the metrics file:", consolePriority::warning},
    {"Query socket not opened", consolePriority::warning},
    {"Real-time priority not permitted", consolePriority::warning},
    {"Memory not locked", consolePriority::warning},
};

// "udpServer2: cannot listen on UDP port 2461: ..." names its server first.
constexpr std::string_view kCannotListen = ": cannot listen on UDP port ";

bool journalOnStdout() {
  static const bool journal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);
  return journal;
}

void printAt(consolePriority p, std::string_view label, std::string_view value, bool hasValue) {
  const std::string_view prefix = journalPrefix(p);
  std::string line;
  line.reserve(prefix.size() + label.size() + value.size() + 2);
  line.append(prefix);
  line.append(label);
  if (hasValue) {
    line.push_back(' ');
    line.append(value);
  }
  line.push_back('\n');
  print(std::move(line));
}

}  // namespace

consolePriority priorityOf(std::string_view line) {
  for (const knownLine& k : kKnownLines) {
    if (line.substr(0, k.start.size()) == k.start) return k.priority;
  }
  if (line.find(kCannotListen) != std::string_view::npos) return consolePriority::fault;
  return consolePriority::information;
}

bool isJournalStream(const char* journalStream, int fd) {
  if (journalStream == nullptr) return false;
  const std::string_view text(journalStream);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t dev = 0, ino = 0;
  const char* end = text.data() + text.size();
  auto [devEnd, devErr] = std::from_chars(text.data(), text.data() + colon, dev);
  auto [inoEnd, inoErr] = std::from_chars(text.data() + colon + 1, end, ino);
  if (devErr != std::errc() || devEnd != text.data() + colon || inoErr != std::errc() ||
      inoEnd != end || colon == 0 || colon + 1 == text.size()) {
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

std::string_view journalPrefix(consolePriority p) {
  if (!journalOnStdout()) return {};
  switch (p) {
    case consolePriority::fault:
      return "<3>";
    case consolePriority::warning:
      return "<4>";
    case consolePriority::information:
      break;
  }
  return "<6>";
}

void consoleLine(std::string_view text) { printAt(priorityOf(text), text, {}, false); }

void consoleLine(std::string_view label, std::string_view value) {
  printAt(priorityOf(label), label, value, true);
}

void consoleLineAt(consolePriority p, std::string_view text) { printAt(p, text, {}, false); }

void startConsoleThread() {
  if (theConsole.load() != nullptr) return;
  // Never deleted: threads may print until the very end of the process.
  theConsole.store(new consoleWriter(STDOUT_FILENO), std::memory_order_release);
}

bool drainConsole(std::chrono::milliseconds limit) {
  consoleWriter* w = theConsole.load(std::memory_order_acquire);
  return w == nullptr || w->drain(limit);
}

std::string droppedLinesText(uint64_t dropped) {
  return "Console lines dropped: " + std::to_string(dropped) + "\n";
}

namespace {

std::string droppedLine(uint64_t dropped) {
  return std::string(journalPrefix(consolePriority::warning)) + droppedLinesText(dropped);
}

}  // namespace

consoleWriter::consoleWriter(int fd, size_t capacity)
    : fd_(fd),
      mask_(std::bit_ceil(capacity < 2 ? size_t{2} : capacity) - 1),
      slots_(std::make_unique<slot[]>(mask_ + 1)) {
  for (size_t i = 0; i <= mask_; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
  thread_ = std::thread([this] { loop(); });
}

consoleWriter::~consoleWriter() {
  stopping_.store(true);
  wake_.fetch_add(1);
  wake_.notify_one();
  thread_.join();
}

void consoleWriter::post(std::string line) {
  if (!tryPush(line)) {
    droppedUnsaid_.fetch_add(1);
    droppedTotal_.fetch_add(1);
    return;
  }
  accepted_.fetch_add(1);
  wake_.fetch_add(1);
  wake_.notify_one();  // a system call only when the writer sleeps
}

bool consoleWriter::tryPush(std::string& line) {
  uint64_t pos = pushAt_.load(std::memory_order_relaxed);
  for (;;) {
    slot& s = slots_[pos & mask_];
    const uint64_t turn = s.turn.load(std::memory_order_acquire);
    const auto ahead = static_cast<int64_t>(turn - pos);
    if (ahead == 0) {
      // Free for this position: claim it, then fill it; the writer reads it only once the
      // turn says so.
      if (pushAt_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.line = std::move(line);
        s.droppedBefore = droppedUnsaid_.exchange(0);
        s.turn.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      return false;  // the slot still holds a line from the lap before: the queue is full
    } else {
      pos = pushAt_.load(std::memory_order_relaxed);  // another producer took this position
    }
  }
}

bool consoleWriter::tryPop(std::string& line, uint64_t& droppedBefore) {
  slot& s = slots_[popAt_ & mask_];
  if (s.turn.load(std::memory_order_acquire) != popAt_ + 1) return false;
  line = std::move(s.line);
  s.line = std::string();
  droppedBefore = s.droppedBefore;
  s.turn.store(popAt_ + mask_ + 1, std::memory_order_release);
  ++popAt_;
  return true;
}

void consoleWriter::loop() {
  std::string line;
  uint64_t droppedBefore = 0;
  while (!stopping_.load()) {
    // Read before looking at the queue: a line that comes after the look has bumped it since,
    // so the wait below returns at once.
    const uint32_t seen = wake_.load();
    if (tryPop(line, droppedBefore)) {
      if (droppedBefore > 0) writeLine(droppedLine(droppedBefore));
      writeLine(line);
      finished_.add();
      continue;
    }
    // Caught up: lines dropped since the last one that got in are said now rather than
    // whenever the next line comes.
    if (const uint64_t unsaid = droppedUnsaid_.exchange(0); unsaid > 0) {
      writeLine(droppedLine(unsaid));
      continue;
    }
    wake_.wait(seen);
  }
}

void consoleWriter::writeLine(std::string_view line) const { printTo(fd_, line); }

bool consoleWriter::drain(std::chrono::milliseconds limit) {
  return finished_.waitFor(accepted_.load(), limit);
}

}  // namespace duskvale
