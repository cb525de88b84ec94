/*
 * Builds numbered speech frames, writes them to a UDP socket or a serial terminal and matches the
 * replies by number to measure round trips, losses and throughput. Each of the three run functions
 * drives endpoint::send and endpoint::receive from its own poll loop; receive rebuilds every
 * reply's expected bytes from the number it carries, so no copy of a sent frame is kept. Callers
 * own the sequence counters, and each run moves them past the numbers it used, so a late answer
 * from an earlier run is not taken for a new frame. The endpoints share one static read buffer, so
 * everything here must stay on one thread.
 */
#include "bench/traffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace duskvale::bench {

namespace {

using clockType = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint8_t kStart = 0x61;
constexpr uint8_t kSpeech = 0x02;
constexpr milliseconds kAnswerTimeout{1000};        // a sequential frame is lost after this
constexpr milliseconds kStall{300};                 // window: nothing came back for this long
constexpr milliseconds kDrain{1000};                // window: wait this long for stragglers
constexpr size_t kReadSize = 64 * 1024;

size_t frameSize(framing f) { return f == framing::host ? kHostFrameSize : kDeviceFrameSize; }
// The first sample sits after the header, the channel field (device framing) and two bytes.
size_t sampleOffset(framing f) { return f == framing::host ? 6 : 7; }

// The result is clamped at 0 because poll takes a negative timeout as "wait forever". Fractions
// are cut off, so 0.9 ms left gives 0.
int msUntil(clockType::time_point t) {
  auto left = std::chrono::duration_cast<milliseconds>(t - clockType::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Raw 8N1 at 921600 without flow control, as the daemon opens the chip's port.
bool makeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  // cfmakeraw leaves stop bits and hardware flow control as they were, so both are cleared here.
  t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B921600);
  cfsetospeed(&t, B921600);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

std::vector<uint8_t> speechFrame(framing f, uint8_t channel, uint32_t seq) {
  std::vector<uint8_t> p(frameSize(f));
  // The length field leaves out the 4 header bytes: 326 - 4 = 322, sent as 0x01 0x42, and 323 with
  // the channel field, sent as 0x01 0x43.
  const size_t length = p.size() - 4;
  p[0] = kStart;
  p[1] = static_cast<uint8_t>(length >> 8);
  p[2] = static_cast<uint8_t>(length & 0xFF);
  p[3] = kSpeech;
  size_t at = 4;
  if (f == framing::device) p[at++] = channel;
  p[at++] = 0x00;  // speech field, then 160 samples
  p[at++] = 0xA0;
  // The number goes in high byte first, at the offset sampleOffset gives; receive reads it back
  // from there, so the two must change together.
  for (int shift = 24; shift >= 0; shift -= 8) p[at++] = static_cast<uint8_t>(seq >> shift);
  // Only the low byte of the pattern is kept: seq 1 gives 7, 38, 69 and so on. The frame depends
  // on nothing but the arguments, which lets receive build it again for comparison.
  for (size_t i = 0; at < p.size(); ++i) p[at++] = static_cast<uint8_t>(seq * 7 + i * 31);
  return p;
}

endpoint endpoint::udp(uint16_t port, framing f, uint8_t channel) {
  endpoint ep;
  ep.framing_ = f;
  ep.channel_ = channel;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connecting lets plain read and write work on the socket and drops datagrams from other
  // senders. It sends nothing, so ok() does not show that a relay is listening.
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    ep.fd_ = fd;
  } else if (fd >= 0) {
    close(fd);
  }
  return ep;
}

endpoint endpoint::tty(const std::string& path, framing f, uint8_t channel) {
  endpoint ep;
  ep.framing_ = f;
  ep.channel_ = channel;
  // O_NOCTTY keeps the terminal from becoming the process's controlling terminal, and O_NONBLOCK
  // lets send bound its wait with poll when the line is full.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0 && makeRaw(fd)) {
    ep.fd_ = fd;
  } else if (fd >= 0) {
    close(fd);
  }
  return ep;
}

endpoint::~endpoint() {
  if (fd_ >= 0) close(fd_);
}

// A new object's fd_ is already -1, so the assignment finds nothing to close.
endpoint::endpoint(endpoint&& other) noexcept { *this = std::move(other); }

endpoint& endpoint::operator=(endpoint&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) close(fd_);
  // The source is left with -1, so its destructor does not close the descriptor now owned here.
  // The reassembler's state comes along as well, so a half-received packet is not lost.
  fd_ = std::exchange(other.fd_, -1);
  framing_ = other.framing_;
  channel_ = other.channel_;
  reasm_ = other.reasm_;
  corrupt = other.corrupt;
  junk = other.junk;
  return *this;
}

bool endpoint::send(uint32_t seq) {
  const std::vector<uint8_t> frame = speechFrame(framing_, channel_, seq);
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = write(fd_, frame.data() + off, frame.size() - off);
    if (n > 0) {
      // A terminal may take only part of a frame; the rest must follow before anything else is
      // written, or the receiver loses the packet boundary.
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd_, POLLOUT, 0};
      // The timeout applies to each wait for room, not to the whole frame, so a slow line that
      // keeps accepting bytes is not given up on.
      if (poll(&p, 1, static_cast<int>(kAnswerTimeout.count())) != 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

void endpoint::receive(std::vector<uint32_t>& got) {
  static std::array<uint8_t, kReadSize> buf;
  ssize_t n = read(fd_, buf.data(), buf.size());
  if (n <= 0) return;
  const size_t size = frameSize(framing_);
  const size_t seqAt = sampleOffset(framing_);
  reasm_.feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
              [&](std::span<const uint8_t> p) {
                if (p[3] != kSpeech) return;  // a control reply of the daemon's own start-up
                // The size is checked before the number is read, so a short packet cannot cause a
                // read past its end.
                if (p.size() != size) {
                  ++corrupt;
                  return;
                }
                const uint32_t seq = static_cast<uint32_t>(p[seqAt] << 24 | p[seqAt + 1] << 16 |
                                                           p[seqAt + 2] << 8 | p[seqAt + 3]);
                // The number is taken from the reply itself, so a damaged number yields a
                // different pattern and normally counts as corrupt. Whether that number was really
                // sent is for the caller to check.
                const std::vector<uint8_t> sent = speechFrame(framing_, channel_, seq);
                if (std::equal(p.begin(), p.end(), sent.begin(), sent.end())) {
                  got.push_back(seq);
                } else {
                  ++corrupt;
                }
              });
  // This replaces the value instead of adding to it, as the reassembler keeps the count itself.
  junk = reasm_.discarded();
}

int waitReadable(const std::vector<int>& fds, int timeoutMs) {
  std::vector<pollfd> pfds;
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
  if (poll(pfds.data(), pfds.size(), timeoutMs) <= 0) return -1;
  for (size_t i = 0; i < pfds.size(); ++i) {
    // Errors and hang-ups count as readable too, since poll reports them unasked. The lowest ready
    // index wins.
    if (pfds[i].revents != 0) return static_cast<int>(i);
  }
  return -1;
}

void runSequential(endpoint& ep, uint32_t& nextSeq, int frames, clockType::time_point until,
                   sequentialResult& out) {
  std::vector<uint32_t> got;
  for (int i = 0; i < frames && clockType::now() < until; ++i) {
    // The number is used up even when the frame is lost, so a late answer to it cannot match the
    // next frame.
    const uint32_t seq = nextSeq++;
    const auto start = clockType::now();
    const auto giveUp = start + kAnswerTimeout;
    ++out.sent;
    bool answered = false;
    if (ep.send(seq)) {
      // The deadline is fixed before the send, so replies to other frames use up the remaining
      // time instead of renewing it. A failed send skips the wait and counts as lost at once.
      while (!answered && waitReadable({ep.fd()}, msUntil(giveUp)) == 0) {
        got.clear();
        ep.receive(got);
        answered = std::find(got.begin(), got.end(), seq) != got.end();
      }
    }
    if (answered) {
      out.roundTripNs.push_back((clockType::now() - start).count());
    } else {
      ++out.lost;
    }
  }
}

namespace {

// One endpoint's share of a windowed run. Its frames are numbered first, first + 1, ...
struct lane {
  endpoint* ep;
  uint32_t first;
  int sent = 0;
  int outstanding = 0;  // sent, not answered, not yet given up on
  // Sized for all frames up front and indexed by sequence number minus first.
  std::vector<bool> answered;
  // The endpoint's counter runs on across runs, so the value at the start is kept to be subtracted
  // at the end.
  uint64_t corruptBefore = 0;
};

// Sends on every lane until its window is full; false once no lane has anything left to send.
bool fillWindows(std::vector<lane>& lanes, int framesEach, int window, bool inTime,
                 windowResult& out) {
  bool more = false;
  for (lane& l : lanes) {
    while (inTime && l.sent < framesEach && l.outstanding < window) {
      // The result is ignored on purpose of the count: a frame that failed to go out still counts
      // as sent, and so ends up among the lost.
      l.ep->send(l.first + static_cast<uint32_t>(l.sent));
      ++l.sent;
      ++l.outstanding;
      ++out.sent;
    }
    // A full window still reports true while frames remain: with framesEach 10 and window 4, the
    // first call sends 4 and returns true.
    more = more || (inTime && l.sent < framesEach);
  }
  return more;
}

// Takes in what is readable on every lane; true when at least one frame was answered.
bool collect(std::vector<lane>& lanes, std::vector<pollfd>& pfds, windowResult& out) {
  bool progress = false;
  std::vector<uint32_t> got;
  for (size_t i = 0; i < lanes.size(); ++i) {
    if (pfds[i].revents == 0) continue;
    lane& l = lanes[i];
    got.clear();
    l.ep->receive(got);
    for (uint32_t seq : got) {
      // Unsigned subtraction turns numbers from before this run into huge values: with first 100,
      // seq 98 gives 4294967294, which the next check rejects together with duplicates.
      const uint32_t k = seq - l.first;
      if (k >= static_cast<uint32_t>(l.sent) || l.answered[k]) continue;
      l.answered[k] = true;
      ++out.received;
      // After a stall has zeroed the count, late answers still arrive and are counted as received;
      // the guard keeps them from pushing it below zero.
      if (l.outstanding > 0) --l.outstanding;
      progress = true;
    }
  }
  return progress;
}

}  // namespace

windowResult runWindow(std::vector<endpoint*> eps, std::vector<uint32_t*> nextSeqs,
                       int framesEach, int window, std::chrono::seconds timeLimit) {
  windowResult out;
  std::vector<lane> lanes;
  std::vector<pollfd> pfds;
  for (size_t i = 0; i < eps.size(); ++i) {
    // eps and nextSeqs run in parallel: entry i of each belongs to the same lane, and pfds keeps
    // that order for collect.
    lanes.push_back(lane{eps[i], *nextSeqs[i], 0, 0,
                         std::vector<bool>(static_cast<size_t>(framesEach), false),
                         eps[i]->corrupt});
    pfds.push_back(pollfd{eps[i]->fd(), POLLIN, 0});
  }
  const auto start = clockType::now();
  const auto deadline = start + timeLimit;
  auto lastAnswer = start;
  for (;;) {
    const auto now = clockType::now();
    const bool sending = fillWindows(lanes, framesEach, window, now < deadline, out);
    if (out.received == out.sent && !sending) break;
    // Once sending is over, a full kDrain without a new answer ends the run; each answer restarts
    // that wait.
    if (!sending && now - lastAnswer > kDrain) break;
    if (now - lastAnswer > kStall) {
      for (lane& l : lanes) l.outstanding = 0;  // lost in flight: free the windows
    }
    for (pollfd& p : pfds) p.revents = 0;
    // Waking at least every 100 ms (300 / 3) lets the stall, drain and deadline checks run even
    // when nothing arrives.
    if (poll(pfds.data(), pfds.size(), static_cast<int>(kStall.count() / 3)) <= 0) continue;
    if (collect(lanes, pfds, out)) lastAnswer = clockType::now();
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    *nextSeqs[i] += static_cast<uint32_t>(lanes[i].sent);
    out.corrupt += eps[i]->corrupt - lanes[i].corruptBefore;
  }
  // Ends at the last answer, so the silent wait for stragglers does not lower the throughput. With
  // no answer at all it is 0.
  out.elapsed = lastAnswer - start;
  return out;
}

namespace {

// The flooding endpoint of runStream: sends whenever fewer than `window` of its frames are in
// flight.
class floodLane {
 public:
  floodLane(endpoint& ep, uint32_t first, int window)
      : ep_(ep), first_(first), window_(window), corruptBefore_(ep.corrupt) {}

  void fill(windowResult& out) {
    // The count rises even when a send fails, so the loop always ends.
    while (outstanding_ < window_) {
      ep_.send(first_ + static_cast<uint32_t>(answered_.size()));
      // The vector's length doubles as the number of frames sent, so the next number is first_
      // plus its size. It must grow once per send.
      answered_.push_back(false);
      ++outstanding_;
      ++out.sent;
    }
  }

  // Takes in what the endpoint has to read (it must be readable).
  void collect(windowResult& out, clockType::time_point now) {
    got_.clear();
    ep_.receive(got_);
    for (uint32_t seq : got_) {
      const uint32_t k = seq - first_;
      if (k >= answered_.size() || answered_[k]) continue;
      answered_[k] = true;
      ++out.received;
      if (outstanding_ > 0) --outstanding_;
      lastAnswer_ = now;
    }
  }

  // Frames that went missing free their places in the window once nothing has come back for
  // a while.
  void forgetStalled(clockType::time_point now) {
    if (now - lastAnswer_ > kStall) {
      outstanding_ = 0;
      // Restarting the clock allows one new window per stall period instead of one on every pass
      // of the loop.
      lastAnswer_ = now;
    }
  }

  // Must run before forgetStalled, which would otherwise measure the silence from the clock's
  // epoch and see a stall at once.
  void start(clockType::time_point now) { startedAt_ = lastAnswer_ = now; }
  // Also true after forgetStalled has given up on the missing frames, which lets the drain loop in
  // runStream end early.
  bool idle() const { return outstanding_ == 0; }
  clockType::time_point lastAnswer() const { return lastAnswer_; }

  // Call once, after the last collect: it adds to the corrupt count and hands the next unused
  // number back to the caller.
  void finish(windowResult& out, uint32_t& nextSeq) const {
    nextSeq = first_ + static_cast<uint32_t>(answered_.size());
    out.corrupt += ep_.corrupt - corruptBefore_;
    out.elapsed = lastAnswer_ - startedAt_;
  }

 private:
  endpoint& ep_;
  const uint32_t first_;
  const int window_;
  const uint64_t corruptBefore_;
  std::vector<bool> answered_;  // one per frame sent
  int outstanding_ = 0;
  std::vector<uint32_t> got_;
  clockType::time_point startedAt_{};
  clockType::time_point lastAnswer_{};
};

// Waits until one of `pfds` is readable or `until` has come, at microsecond resolution (poll's
// milliseconds would shift the stream's schedule by up to one).
void waitUntil(std::vector<pollfd>& pfds, clockType::time_point until) {
  // ppoll leaves revents untouched when it fails, and the callers look at revents without seeing a
  // result, so old flags must go first.
  for (pollfd& p : pfds) p.revents = 0;
  const auto left = std::max(until - clockType::now(), clockType::duration::zero());
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // The wait is split into whole seconds and the rest: 1,500,000,000 ns becomes 1 s and
  // 500,000,000 ns.
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  ppoll(pfds.data(), pfds.size(), &ts, nullptr);
}

// How long the flood runs before the stream's first frame: its window is full and the line
// busy by then.
constexpr milliseconds kFloodLead{200};

}  // namespace

void runStream(endpoint& ep, uint32_t& nextSeq, int frames, std::chrono::nanoseconds period,
               endpoint* flood, uint32_t* floodSeq, int window, streamResult& out) {
  std::optional<floodLane> lane;
  // flood and floodSeq must be given together, as the counter is read whenever a flood is present.
  if (flood != nullptr) lane.emplace(*flood, *floodSeq, window);
  std::vector<pollfd> pfds = {{ep.fd(), POLLIN, 0}};
  if (lane) pfds.push_back({flood->fd(), POLLIN, 0});

  auto now = clockType::now();
  if (lane) lane->start(now);
  const auto first = now + (lane ? kFloodLead : milliseconds{0});
  std::vector<std::pair<uint32_t, clockType::time_point>> pending;  // stream frames in flight
  std::vector<uint32_t> got;
  int sent = 0;
  while (sent < frames || !pending.empty()) {
    now = clockType::now();
    // Each due time is counted from the first frame, not from the last send, so delays do not add
    // up: with a 20 ms period, frame index 5 is due at 100 ms. A loop that falls behind sends one
    // late frame per pass without sleeping until it has caught up.
    const auto due = first + period * sent;
    if (sent < frames && now >= due) {
      const uint32_t seq = nextSeq++;
      ++sent;
      ++out.stream.sent;
      // Taken before the write, so time spent waiting for room on the line is part of the round
      // trip.
      const auto at = clockType::now();
      if (ep.send(seq)) {
        pending.emplace_back(seq, at);
      } else {
        ++out.stream.lost;
      }
    }
    if (lane) {
      // Stalled places are freed first so that fill can use them in the same pass.
      lane->forgetStalled(now);
      lane->fill(out.flood);
    }
    // Frames unanswered for kAnswerTimeout are lost.
    std::erase_if(pending, [&](const auto& p) {
      const bool gone = now - p.second > kAnswerTimeout;
      out.stream.lost += gone;
      return gone;
    });
    // After the last stream frame there is no due time left, so the loop wakes at least every 100
    // ms to expire unanswered frames.
    const auto wake = sent < frames ? first + period * sent : now + kStall / 3;
    waitUntil(pfds, wake);
    now = clockType::now();
    if (pfds[0].revents != 0) {
      got.clear();
      ep.receive(got);
      const auto answeredAt = clockType::now();
      for (uint32_t seq : got) {
        auto it = std::find_if(pending.begin(), pending.end(),
                               [seq](const auto& p) { return p.first == seq; });
        // Duplicates and answers to frames already counted as lost are no longer pending and are
        // passed over.
        if (it == pending.end()) continue;
        out.stream.roundTripNs.push_back((answeredAt - it->second).count());
        pending.erase(it);
      }
    }
    if (lane && pfds[1].revents != 0) lane->collect(out.flood, now);
  }
  if (!lane) return;
  // The flood's stragglers, so that the next measurement starts on a quiet line.
  const auto drainUntil = clockType::now() + kDrain;
  while (!lane->idle() && clockType::now() < drainUntil) {
    std::vector<pollfd> one = {pfds[1]};
    // The wait is cut into slices of at most 300 ms, so forgetStalled gets its turn and a silent
    // line need not cost the full second.
    waitUntil(one, std::min(drainUntil, clockType::now() + kStall));
    if (one[0].revents != 0) lane->collect(out.flood, clockType::now());
    lane->forgetStalled(clockType::now());
  }
  lane->finish(out.flood, *floodSeq);
}

}  // namespace duskvale::bench
