#include "debuglog/console.h"

#include <unistd.h>

#include <bit>
#include <cerrno>

namespace duskvale {

namespace {

// One write per line keeps lines from different threads whole on a pipe; a short write (a
// full pipe, a signal) is finished rather than lost.
void writeAll(int fd, std::string_view line) {
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to print to: the message is lost, the daemon goes on
    off += static_cast<size_t>(n);
  }
}

// Set once by startConsoleThread; the writer it points to lives as long as the process.
std::atomic<consoleWriter*> theConsole{nullptr};

void print(std::string line) {
  if (consoleWriter* w = theConsole.load(std::memory_order_acquire)) {
    w->post(std::move(line));
  } else {
    writeAll(STDOUT_FILENO, line);
  }
}

}  // namespace

void consoleLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  print(std::move(line));
}

void consoleLine(std::string_view label, std::string_view value) {
  std::string line;
  line.reserve(label.size() + value.size() + 2);
  line.append(label);
  line.push_back(' ');
  line.append(value);
  line.push_back('\n');
  print(std::move(line));
}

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
      if (droppedBefore > 0) writeLine(droppedLinesText(droppedBefore));
      writeLine(line);
      finished_.fetch_add(1);
      continue;
    }
    // Caught up: lines dropped since the last one that got in are said now rather than
    // whenever the next line comes.
    if (const uint64_t unsaid = droppedUnsaid_.exchange(0); unsaid > 0) {
      writeLine(droppedLinesText(unsaid));
      continue;
    }
    wake_.wait(seen);
  }
}

void consoleWriter::writeLine(std::string_view line) const { writeAll(fd_, line); }

bool consoleWriter::drain(std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  const uint64_t target = accepted_.load();
  const clock::time_point deadline = clock::now() + limit;
  for (;;) {
    if (finished_.load() >= target) return true;
    if (clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace duskvale
