#include "tools/chipsim/serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "packet/reassembler.h"
#include "tools/chipsim/adapter.h"

namespace duskvale::chipsim {

namespace {

using clockType = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;  // bytes per read from the master, unpaced
constexpr int64_t kBitsPerByte = 10;      // 8N1: start bit, 8 data bits, stop bit
// Paced, when the next bytes are still on the line, the simulator waits for about this much
// of the line's time before it takes them: short, so that a packet's answer is not held up
// much behind its last byte, long enough not to wake for every byte.
constexpr std::chrono::microseconds kPacedReadSpan{100};
// Paced, answers waiting for the line beyond this many bytes stop the chip hearing until the
// line has sent some, as a chip whose output queue is full stops taking work.
constexpr size_t kBacklogBytes = 16 * 1024;


std::chrono::nanoseconds wireTime(int64_t bytes, long baud) {
  return std::chrono::nanoseconds(bytes * kBitsPerByte * 1'000'000'000 / baud);
}

void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      // The daemon's side of the terminal is full: wait until it has read some.
      // (a bounded wait: the descriptor may be swapped for /dev/null meanwhile, the device
      // unplugged)
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, 100);
      continue;
    }
    if (w <= 0) fail("write to terminal", w < 0 ? errno : EIO);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The master side of the pair and the simulator's own slave descriptor. Only the receiving
// loop lets go of the slave or takes it again.
class terminal {
 public:
  explicit terminal(terminalPair pair) : pair_(std::move(pair)) {}

  int master() const { return pair_.master; }
  bool holdingSlave() const { return pair_.slave >= 0; }
  // While the simulator has let go of the slave: readable when the slave has been closed
  // since (an inotify descriptor); -1 otherwise.
  int closeWatch() const { return watch_; }

  // With no slave descriptor of its own, the master sees a hang-up when the daemon closes
  // the port. A hang-up lasts only until the port is opened again, which a quick reopen may
  // do before the simulator looks, so a close of the slave is also watched for.
  void letGoOfSlave() {
    close(pair_.slave);
    pair_.slave = -1;
    // Made after the close above, so that it reports only closes by others.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0) fail("inotify_init1", errno);
    if (inotify_add_watch(watch_, pair_.slavePath.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
      fail("inotify_add_watch " + pair_.slavePath, errno);
    }
  }

  // The terminal keeps its line settings while the master is open, so the slave only needs
  // opening again.
  void holdSlave() {
    stopWatching();
    pair_.slave = open(pair_.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pair_.slave < 0) fail("open " + pair_.slavePath, errno);
  }

  // The device is unplugged: the terminal goes away. The master's descriptor number stays, on
  // /dev/null, so that the transmitter's thread, which keeps it, writes into nothing meanwhile.
  void unplug() {
    stopWatching();
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup3(null, pair_.master, O_CLOEXEC) < 0) fail("dup3 /dev/null", errno);
    close(null);
    if (pair_.slave >= 0) close(pair_.slave);
    pair_.slave = -1;
  }

  // A new device is plugged in: `fresh` takes the master's descriptor number.
  void plugIn(terminalPair fresh) {
    if (dup3(fresh.master, pair_.master, O_CLOEXEC) < 0) fail("dup3 terminal", errno);
    close(fresh.master);
    const int flags = fcntl(pair_.master, F_GETFL);
    if (flags < 0 || fcntl(pair_.master, F_SETFL, flags | O_NONBLOCK) != 0) {
      fail("fcntl on terminal", errno);
    }
    pair_.slave = fresh.slave;
    pair_.slavePath = std::move(fresh.slavePath);
  }

  const std::string& slavePath() const { return pair_.slavePath; }

 private:
  void stopWatching() {
    if (watch_ >= 0) close(watch_);
    watch_ = -1;
  }

  terminalPair pair_;
  int watch_ = -1;
};

// The simulator's transmit line. Paced, a batch of bytes is handed over when its last byte
// would have left a real line; the line stays busy until then. A batch that was ready while the
// line was still busy follows the one before it back to back, as in a UART's queue: the line's
// schedule runs from when each batch was ready, never from when a late wake-up got round to
// it, so oversleeping delays a batch but does not slow the line.
//
// Unpaced and without a codec delay, answers gather and leave in one write when the receiving
// loop calls flush(). Otherwise a thread of the transmitter's own sends them, so that the chip
// goes on receiving while it sends, as a real line does both at once; post() and the thread
// share the queue under mu_.
class transmitter {
 public:
  // With `adapterTimer` above zero the answers reach the terminal through the adapter model
  // (adapter.h), on the transmitter's own thread.
  transmitter(int fd, long baud, bool ownThread, std::chrono::milliseconds adapterTimer)
      : fd_(fd), baud_(baud), threaded_(ownThread || adapterTimer.count() > 0),
        adapterTimer_(adapterTimer) {
    if (adapterTimer_.count() > 0) adapter_.emplace(adapterTimer_, clockType::now());
    // Never joined: the thread runs as long as the process.
    if (threaded_) std::thread([this] { adapter_ ? runAdapter() : run(); }).detach();
  }

  // The adapter's driver took a request for low latency (or it was withdrawn). No adapter:
  // nothing.
  void lowLatency(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!adapter_) return;
    adapter_->setTimer(on ? adapterModel::kLowLatencyTimer : adapterTimer_);
    ready_.notify_one();
  }

  // A new adapter is plugged in: it knows of no request.
  void replugged() {
    std::lock_guard<std::mutex> lock(mu_);
    if (adapter_) adapter_.emplace(adapterTimer_, clockType::now());
    ready_.notify_one();
  }

  // Takes `bytes` (leaving it empty) to send once `readyAt` has come.
  void post(std::vector<uint8_t>& bytes, clockType::time_point readyAt) {
    if (bytes.empty()) return;
    if (!threaded_) {
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
      bytes.clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] { return queuedBytes_ < kBacklogBytes; });
    queuedBytes_ += bytes.size();
    queue_.push_back({std::move(bytes), readyAt});
    bytes.clear();
    ready_.notify_one();
  }

  // Throws away what waits to be sent, as a chip that loses power does.
  void dropQueued() {
    pending_.clear();
    if (!threaded_) return;
    std::lock_guard<std::mutex> lock(mu_);
    queue_.clear();
    queuedBytes_ = 0;
    if (adapter_) adapter_->clear();
    room_.notify_one();
  }

  // Unthreaded: writes everything posted since the last flush.
  void flush() {
    if (threaded_ || pending_.empty()) return;
    writeAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
  }

 private:
  struct batch {
    std::vector<uint8_t> bytes;
    clockType::time_point readyAt;
  };

  void run() {
    for (;;) {
      batch b;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        b = std::move(queue_.front());
        queue_.pop_front();
      }
      auto due = b.readyAt;
      if (baud_ > 0) {
        freeAt_ = std::max(b.readyAt, freeAt_) + wireTime(static_cast<int64_t>(b.bytes.size()), baud_);
        due = freeAt_;
      }
      std::this_thread::sleep_until(due);
      writeAll(fd_, b.bytes.data(), b.bytes.size());
      std::lock_guard<std::mutex> lock(mu_);
      queuedBytes_ -= std::min(queuedBytes_, b.bytes.size());  // dropQueued() may have been
      room_.notify_one();
    }
  }

  // Through the adapter: every batch goes to the model as soon as it is posted, each byte
  // stamped with when its last bit is in at the adapter (the line's time, with --baud), and
  // the thread writes each USB packet when the model lets it leave.
  void runAdapter() {
    std::vector<uint8_t> out;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (queue_.empty()) {
          const auto next = adapter_->nextPacketAt();
          if (next) {
            ready_.wait_until(lock, *next);
          } else {
            ready_.wait(lock);
          }
        }
        while (!queue_.empty()) {
          batch b = std::move(queue_.front());
          queue_.pop_front();
          freeAt_ = std::max(b.readyAt, freeAt_);
          for (size_t i = 0; i < b.bytes.size(); ++i) {
            const auto in = baud_ > 0 ? freeAt_ + wireTime(static_cast<int64_t>(i) + 1, baud_) : freeAt_;
            adapter_->received(b.bytes[i], in);
          }
          if (baud_ > 0) freeAt_ += wireTime(static_cast<int64_t>(b.bytes.size()), baud_);
          queuedBytes_ -= std::min(queuedBytes_, b.bytes.size());
          room_.notify_one();
        }
        out.clear();
        adapter_->deliver(clockType::now(), out);
      }
      if (!out.empty()) writeAll(fd_, out.data(), out.size());
    }
  }

  const int fd_;
  const long baud_;
  const bool threaded_;
  const std::chrono::milliseconds adapterTimer_;
  std::optional<adapterModel> adapter_;  // guarded by mu_
  std::vector<uint8_t> pending_;     // unthreaded only
  clockType::time_point freeAt_{};  // the thread's own
  std::mutex mu_;
  std::condition_variable ready_;  // the queue is no longer empty
  std::condition_variable room_;   // queuedBytes_ went down
  std::deque<batch> queue_;        // guarded by mu_
  size_t queuedBytes_ = 0;         // guarded by mu_
};

// Paced, where the packet being received will end, from its header, so that the receiving
// loop can wait for its last byte in one go. Only a guess for how long to wait: the reassembler
// alone decides what is a packet, and a wrong guess only makes an answer a little late.
class packetEndGuess {
 public:
  // One byte fed to the reassembler; `ended` when it completed a packet.
  void step(uint8_t b, bool ended) {
    if (ended) {
      seen_ = 0;
      return;
    }
    if (seen_ < head_.size()) head_[seen_] = b;
    ++seen_;
  }

  // Bytes still to come up to the end of the packet; 0 when the bytes since the last packet
  // do not start a packet's header.
  size_t bytesToEnd() const {
    if (seen_ == 0) return kHeaderSize;
    if (head_[0] != kStartByte) return 0;
    if (seen_ < kHeaderSize) return kHeaderSize - seen_;
    const size_t total = totalSize(head_.data());
    return total > seen_ && total <= kMaxReassembledPacket ? total - seen_ : 0;
  }

 private:
  std::array<uint8_t, kHeaderSize> head_{};
  size_t seen_ = 0;  // bytes fed since the last packet ended
};

// The receiving loop: takes the daemon's bytes off the master, unpaced as fast as they come
// or paced at the line's rate, reassembles packets, has the chip answer them and hands the
// answers to the transmitter. It also carries out what the chip's faults need of the
// terminal and the fault commands.
class receiver {
 public:
  // `commands`: the descriptors that fault commands come on (the control FIFO, the pipe of
  // the signal and schedule threads), one a line.
  receiver(terminal& term, std::vector<int> commands, const options& opt, transmitter& tx)
      : term_(term), commandFds_(std::move(commands)), commandText_(commandFds_.size()),
        opt_(opt), tx_(tx), sim_(opt.echo, opt.faults, opt.single), in_(kReadChunk) {
    sim_.setVersion(opt.version);
    const auto now = clockType::now();
    deafUntil_ = now + std::chrono::milliseconds(opt.faults.deafFirstMs);
    rxClock_ = emptyAt_ = now;
  }

  [[noreturn]] void run() {
    for (;;) {
      if (wedged_) {
        waitWedged();
      } else if (opt_.baud > 0) {
        takePaced();
      } else {
        takeUnpaced();
      }
    }
  }

 private:
  void takeUnpaced() {
    const ssize_t n = read(term_.master(), in_.data(), in_.size());
    if (n <= 0) {
      readFailed(n);
      return;
    }
    const auto now = clockType::now();
    frames_.feed(std::span<const uint8_t>(in_.data(), static_cast<size_t>(n)),
                 [&](std::span<const uint8_t> packet) { hear(packet, now); });
    tx_.flush();
  }

  // Takes no byte before the line would have carried it: the line is busy with the bytes taken
  // before until rxClock_, and bytes that came to an empty terminal start on the line when
  // they came. Each byte taken is stamped with when its last bit would be in.
  void takePaced() {
    int avail = 0;
    if (ioctl(term_.master(), FIONREAD, &avail) != 0) fail("FIONREAD on terminal", errno);
    if (avail <= 0) {
      emptyAt_ = clockType::now();
      if (waitForBytes()) emptyAt_ = clockType::now();  // they came no earlier than now
      return;
    }
    const auto start = std::max(rxClock_, emptyAt_);
    // Bytes the line has carried by now; when none, wait for the rest of the packet (or a few
    // bytes when its end is not known), so that it is answered when its last byte is in.
    // Through an adapter, as many more as its transmit buffer has room for: it takes them
    // before the line carries them, and each is still heard at its line time.
    int64_t take = bytesCarried(clockType::now() - start);
    if (opt_.adapterTimerMs > 0) {
      const int64_t held = bytesCarried(start - clockType::now());  // 0 once the line caught up
      take = std::max<int64_t>(0, static_cast<int64_t>(adapterModel::kTransmitBufferBytes) - held);
      if (take == 0) {
        // Full: until the line has carried a quarter of it.
        if (!sleepUntil(start - wireTime(adapterModel::kTransmitBufferBytes * 3 / 4, opt_.baud))) return;
        return;
      }
    }
    if (take == 0) {
      const size_t toEnd = guess_.bytesToEnd();
      take = toEnd > 0 ? static_cast<int64_t>(toEnd) : std::max<int64_t>(1, bytesCarried(kPacedReadSpan));
      take = std::min<int64_t>(take, avail);
      if (!sleepUntil(start + wireTime(take, opt_.baud))) return;
    }
    take = std::min<int64_t>({take, avail, static_cast<int64_t>(in_.size())});
    const ssize_t n = read(term_.master(), in_.data(), static_cast<size_t>(take));
    if (n <= 0) {
      readFailed(n);
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      const auto in = start + wireTime(i + 1, opt_.baud);
      bool ended = false;
      frames_.feed(std::span<const uint8_t>(&in_[static_cast<size_t>(i)], 1),
                   [&](std::span<const uint8_t> packet) {
                     ended = true;
                     hear(packet, in);
                   });
      guess_.step(in_[static_cast<size_t>(i)], ended);
    }
    rxClock_ = start + wireTime(n, opt_.baud);
    if (stalled_) {
      // While the answers' backlog held this loop, the line's schedule was lost: bytes found
      // waiting afterwards are taken as if they had just come.
      stalled_ = false;
      emptyAt_ = clockType::now();
    }
  }

  // Whole bytes that the line carries in `span` (at most a second of them).
  int64_t bytesCarried(clockType::duration span) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::clamp<clockType::duration>(span, clockType::duration::zero(), std::chrono::seconds(1)));
    return ns.count() * opt_.baud / (kBitsPerByte * 1'000'000'000);
  }

  void readFailed(ssize_t n) {
    if (n < 0 && errno == EINTR) return;
    if (n < 0 && errno == EAGAIN) {
      waitForBytes();
      return;
    }
    // With no slave descriptor open anywhere the master reads EIO (or nothing).
    if (!term_.holdingSlave()) {
      portClosed();
      return;
    }
    fail("read from terminal", n < 0 ? errno : EIO);
  }

  enum class woke { bytes, other, changed };

  // Waits until the master has bytes (when `forBytes`) or `timeout` has passed (none: no
  // limit): `bytes` or `other`. Or until the port's user closes the port while the simulator
  // has let go of the slave, or a fault command comes, either of which it acts on: `changed`,
  // after which what the caller was doing is stale.
  woke wait(bool forBytes, const timespec* timeout) {
    // A hang-up is always reported, whatever the events asked for.
    std::array<pollfd, 5> p;
    nfds_t n = 0;
    const bool watchMaster = forBytes || !term_.holdingSlave();
    if (watchMaster) p[n++] = pollfd{term_.master(), static_cast<short>(forBytes ? POLLIN : 0), 0};
    const nfds_t closeAt = n;
    if (term_.closeWatch() >= 0) p[n++] = pollfd{term_.closeWatch(), POLLIN, 0};
    const nfds_t commandsAt = n;
    for (int fd : commandFds_) p[n++] = pollfd{fd, POLLIN, 0};
    const int r = ppoll(n > 0 ? p.data() : nullptr, n, timeout, nullptr);
    if (r < 0 && errno != EINTR) fail("poll on terminal", errno);
    if (r <= 0) return woke::other;
    bool commanded = false;
    for (size_t i = 0; i < commandFds_.size(); ++i) {
      if ((p[commandsAt + i].revents & POLLIN) != 0) {
        takeCommands(i);
        commanded = true;
      }
    }
    if (commanded) return woke::changed;
    const bool closed = term_.closeWatch() >= 0 && (p[closeAt].revents & POLLIN) != 0;
    if (closed || (watchMaster && (p[0].revents & POLLHUP) != 0 && !term_.holdingSlave())) {
      portClosed();
      return woke::changed;
    }
    return watchMaster && forBytes && p[0].revents != 0 ? woke::bytes : woke::other;
  }

  // Waits until the master has bytes; false when it woke for something else instead.
  bool waitForBytes() { return wait(true, nullptr) == woke::bytes; }

  // Sleeps until `t`; false when the port was closed or a fault command came meanwhile, which
  // the sleep then gives way to.
  bool sleepUntil(clockType::time_point t) {
    for (auto now = clockType::now(); now < t; now = clockType::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(t - now);
      const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
      if (wait(false, &ts) == woke::changed) return false;
    }
    return true;
  }

  // Wedged: nothing is read until the port's user closes the port (a hang-up, as the simulator
  // has let go of the slave), which portClosed() answers by throwing away what was queued.
  void waitWedged() {
    wait(false, nullptr);
  }

  // Reads the commands that have come on commandFds_[i] and acts on each whole line.
  void takeCommands(size_t i) {
    std::string& text = commandText_[i];
    char buf[512];
    ssize_t r;
    while ((r = read(commandFds_[i], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
    for (size_t nl; (nl = text.find('\n')) != std::string::npos;) {
      const std::string line = text.substr(0, nl);
      text.erase(0, nl + 1);
      if (!line.empty()) command(line);
    }
    if (text.size() > 4096) text.clear();  // no line ends: not a command
  }

  void command(const std::string& line) {
    long ms = 0;
    if (line == "deaf-until-reset") {
      sim_.goDeaf(deafEnd::reset);
    } else if (line == "deaf-until-reopen") {
      sim_.goDeaf(deafEnd::reopen);
      if (term_.holdingSlave()) term_.letGoOfSlave();
    } else if (line == "restart") {
      resetAsked();
    } else if (line == "low-latency on" || line == "low-latency off") {
      tx_.lowLatency(line == "low-latency on");
    } else if (line == "wedge") {
      wedged_ = true;
      if (term_.holdingSlave()) term_.letGoOfSlave();
    } else if (line.rfind("gone ", 0) == 0 && parseMs(line.substr(5), ms)) {
      unplugFor(std::chrono::milliseconds(ms), line);
      return;
    } else {
      const std::string text = "duskvale-chipsim: unknown command: " + line + "\n";
      ssize_t ignored = write(STDERR_FILENO, text.data(), text.size());
      (void)ignored;
      return;
    }
    say(line);
  }

  static bool parseMs(const std::string& text, long& ms) {
    char* end = nullptr;
    errno = 0;
    ms = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && end != text.c_str() && *end == '\0' && ms >= 0;
  }

  // A line on standard output (nothing is buffered there: the terminal's path went out first).
  static void say(const std::string& text) {
    const std::string line = text + "\n";
    ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  }

  // The device is unplugged for `span` (`said` once it is), then a new one with a fresh chip
  // is plugged in ("back PATH").
  void unplugFor(std::chrono::milliseconds span, const std::string& said) {
    dropLink();
    tx_.dropQueued();
    out_.clear();
    term_.unplug();
    say(said);
    const auto back = clockType::now() + span;
    for (auto now = clockType::now(); now < back; now = clockType::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(back - now);
      const timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
      // Commands that come meanwhile wait; there is no chip to act on.
      ppoll(nullptr, 0, &ts, nullptr);
    }
    term_.plugIn(openTerminal());
    if (!opt_.link.empty()) keepLink(opt_.link, term_.slavePath());
    sim_ = chip(opt_.echo, {}, opt_.single);
    sim_.setVersion(opt_.version);
    tx_.replugged();
    wedged_ = false;
    startAfresh();
    say("back " + term_.slavePath());
  }

  // A whole packet whose last byte was in at `in`.
  void hear(std::span<const uint8_t> packet, clockType::time_point in) {
    if (in < deafUntil_) return;
    const bool frame = sim_.answer(packet, out_);
    auto readyAt = in;
    if (frame && opt_.codecDelayUs > 0) {
      // One codec, one frame at a time.
      codecFreeAt_ = std::max(codecFreeAt_, in) + std::chrono::microseconds(opt_.codecDelayUs);
      readyAt = codecFreeAt_;
    }
    post(readyAt);
    if (sim_.deafUntilClosed() && term_.holdingSlave()) term_.letGoOfSlave();
  }

  void post(clockType::time_point readyAt) {
    const auto before = clockType::now();
    tx_.post(out_, readyAt);
    if (clockType::now() - before > std::chrono::milliseconds(1)) stalled_ = true;
  }

  void resetAsked() {
    sim_.resetUnasked(out_);
    post(clockType::now());
    tx_.flush();
  }

  // The daemon closed the port while the chip was deaf until then, or the line wedged. What it
  // wrote before is dropped, and the chip starts afresh for the next opener.
  void portClosed() {
    while (read(term_.master(), in_.data(), in_.size()) > 0) {
    }
    term_.holdSlave();
    sim_.portClosed();
    wedged_ = false;
    startAfresh();
    say("port closed");
  }

  // Receiving begins anew: no packet half in, the line idle from now.
  void startAfresh() {
    frames_.reset();
    guess_ = packetEndGuess();
    rxClock_ = emptyAt_ = clockType::now();
  }

  terminal& term_;
  const std::vector<int> commandFds_;
  std::vector<std::string> commandText_;  // what came on each after its last whole line
  bool wedged_ = false;
  const options& opt_;
  transmitter& tx_;
  chip sim_;
  chipReassembler frames_;
  packetEndGuess guess_;  // paced only
  clockType::time_point deafUntil_;
  clockType::time_point rxClock_;     // paced: when the last byte taken was in
  clockType::time_point emptyAt_;     // paced: when the terminal last had nothing to read
  clockType::time_point codecFreeAt_{};
  bool stalled_ = false;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
};

// Writes `line` to the pipe at `fd` whole (a pipe takes up to PIPE_BUF bytes at once).
void sendCommand(int fd, const std::string& line) {
  const std::string text = line + "\n";
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
}

// The signal thread: takes the signals that main() blocked, one at a time, synchronously.
[[noreturn]] void takeSignals(int commands) {
  sigset_t taken;
  sigemptyset(&taken);
  for (int sig : kTakenSignals) sigaddset(&taken, sig);
  for (;;) {
    const int sig = sigwaitinfo(&taken, nullptr);
    if (sig == SIGUSR1) {
      sendCommand(commands, "restart");
    } else if (sig == SIGINT || sig == SIGTERM) {
      endProgram();
    }
  }
}

// The schedule thread of --fault-every: the faults in turn, a random MIN to MAX seconds apart.
[[noreturn]] void scheduleFaults(int commands, long minS, long maxS) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> ms(minS * 1000, maxS * 1000);
  for (size_t next = 0;; next = (next + 1) % std::size(kScheduledFaults)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
    sendCommand(commands, kScheduledFaults[next]);
  }
}

}  // namespace

void serve(terminalPair pair, int control, const options& opt) {
  terminal term(std::move(pair));
  const int flags = fcntl(term.master(), F_GETFL);
  if (flags < 0 || fcntl(term.master(), F_SETFL, flags | O_NONBLOCK) != 0) {
    fail("fcntl on terminal", errno);
  }
  // Commands of the simulator's own threads: SIGUSR1, the schedule.
  int own[2];
  if (pipe2(own, O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe", errno);
  std::vector<int> commands = {own[0]};
  if (control >= 0) commands.push_back(control);

  // None of these ever ends: the process ends by a signal or fail(), so all outlive the threads.
  std::thread([w = own[1]] { takeSignals(w); }).detach();
  if (opt.faultEveryMinS > 0) {
    std::thread([w = own[1], &opt] { scheduleFaults(w, opt.faultEveryMinS, opt.faultEveryMaxS); })
        .detach();
  }
  transmitter tx(term.master(), opt.baud, opt.baud > 0 || opt.codecDelayUs > 0,
                 std::chrono::milliseconds(opt.adapterTimerMs));
  receiver rx(term, std::move(commands), opt, tx);
  rx.run();
}

}  // namespace duskvale::chipsim
