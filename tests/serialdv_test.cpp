// Debian's libserialdv, a client library that radio software uses to reach a single-channel
// vocoder chip over UDP, against the real daemon and the chip simulator: one client per channel
// server, all three at once, each coding speech both ways while it changes rate and gains.
//
// The library binds its socket to the very port number it sends to, on every address, so it
// cannot share a network with a daemon that serves that number. Each test therefore runs in a
// private network namespace: the clients talk to 2460-2462 as they would in the field, nftables
// redirects what they send to a recording tap (tests/support/udptap.h), and the tap passes it
// to the daemon on 3460-3462 and the answers back. The library tells its caller little (an
// unanswered gain or rate request only prints a line, and the call goes on), so every exchange
// is also judged from the tap's record.
//
// What the library does, as far as these tests rely on it (serialDV 1.1.4):
// - open("127.0.0.1:2460") sends the product-ID request 61 00 01 00 30 and needs a 0x30 answer.
// - Each request waits at most 20 ms for one datagram (the test stretches that; see select at
//   the end) and reads its answer from that datagram alone. A late answer is taken for the
//   answer to the next request, so one late or unasked-for datagram leaves every later call of
//   that client one answer behind.
// - It reads the answer to a gain request into a 7-byte buffer on the stack: a longer one, such
//   as a speech packet meant for another request, aborts the client's whole process ("stack
//   smashing detected"). The clients therefore run in a process of their own, and the test
//   reports how it ended.
// - encode and decode send a rate request (61 00 0D 00 0A and 12 bytes) when the rate changes,
//   and a gain request 61 00 03 00 4B <in> <out> when the gain passed in differs from the last
//   one: encode's gain is the input gain, decode's the output gain.
// - Speech goes out as 61 01 42 02 00 A0 and 160 big-endian samples; channel data as
//   61 00 <2+n> 01 01 <bits> and n bytes: 72 bits (n = 9) at 3600x2400 and 3600x2450, 49 (7) at
//   2450, 88 (11) at 4400 and 144 (18) at 7200x4400.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <serialdv/dvcontroller.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "packet/packet.h"
#include "tests/support/daemon.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/udp.h"
#include "tests/support/udptap.h"
#include "tools/chipsim/chipsim.h"
#include "voice/gain.h"

namespace duskvale::testing {
namespace {

using bytes = std::vector<uint8_t>;
using samples = std::array<int16_t, chipsim::kFrameSamples>;
using namespace std::chrono_literals;

constexpr size_t kClients = 3;
// The ports the clients talk to (the daemon's defaults), the tap's and the daemon's own. The
// namespace is the test's alone, so fixed numbers cannot clash with anything.
const std::vector<uint16_t> kClientPorts = {2460, 2461, 2462};
const std::vector<uint16_t> kTapPorts = {4460, 4461, 4462};
const std::vector<uint16_t> kDaemonPorts = {3460, 3461, 3462};

// How long the clients wait for each answer: the library's 20 ms, stretched (see select at the
// end) while `stretchAnswerWaits` is set, as it is in the clients' process only.
// A second: under ThreadSanitizer on a loaded machine of two CPUs, answers later than 250 ms
// were seen.
constexpr std::chrono::milliseconds kAnswerWait = 1000ms;
std::atomic<bool> stretchAnswerWaits{false};
// The longest the clients may take, all together; they need well under a second.
constexpr std::chrono::milliseconds kClientsLimit = 60s;
// The channel's rate until a host sets one: the daemon's start value of every rate slot.
constexpr unsigned kStartBits = 72;

// ---- What a client does ------------------------------------------------------------------------

// A stretch of frames that a client codes at one rate and one pair of gains (dB).
struct phase {
  SerialDV::DVRate rate;
  int gainIn;   // passed to encode
  int gainOut;  // passed to decode
  int frames;
};
using clientPlan = std::vector<phase>;

// How many gain requests the library sends for `plan`: one each time the gain passed to encode
// or to decode differs from the one before (both start at 0).
int gainChanges(const clientPlan& plan) {
  int in = 0, out = 0, n = 0;
  for (const phase& p : plan) {
    if (p.frames == 0) continue;
    n += (p.gainIn != in) + (p.gainOut != out);
    in = p.gainIn;
    out = p.gainOut;
  }
  return n;
}

// A square wave whose level steps from one 20-sample segment to the next and whose period
// changes from frame to frame, so the stand-in codec's level bytes and its count of sign
// changes differ from frame to frame and from client to client.
samples speech(size_t client, int frame) {
  samples s{};
  const int half = 2 + (frame * 7 + static_cast<int>(client) * 5) % 29;
  for (int i = 0; i < static_cast<int>(s.size()); ++i) {
    const int level = 400 + 350 * ((i / 20 + frame + static_cast<int>(client)) % 8);
    s[static_cast<size_t>(i)] = static_cast<int16_t>((i / half) % 2 ? -level : level);
  }
  return s;
}

// ---- What the daemon and the chip should answer ------------------------------------------------

// The chip simulator's stand-in codec with the daemon's software gains: the channel frame that
// speech `s` should come back as at `bits` bits per frame, and the speech that a channel frame
// of `bits` bits should come back as. Nothing for a frame size the chip does not code (the
// library asks for none such), or a frame of the wrong length.
std::optional<bytes> codedFrame(const samples& s, int8_t gainIn, unsigned bits) {
  const chipsim::frameFormat* format = chipsim::formatForBits(bits);
  if (format == nullptr) return std::nullopt;
  samples gained;
  for (size_t i = 0; i < s.size(); ++i) gained[i] = applyGain(s[i], gainIn);
  return chipsim::encodeFrame(gained, *format);
}

std::optional<samples> decodedSpeech(const bytes& frame, int8_t gainOut, unsigned bits) {
  const chipsim::frameFormat* format = chipsim::formatForBits(bits);
  if (format == nullptr || frame.size() != format->bytes) return std::nullopt;
  samples s = chipsim::decodeFrame(frame, *format);
  for (int16_t& v : s) v = applyGain(v, gainOut);
  return s;
}

// The rate requests the library makes, and the channel frame size of each.
unsigned bitsOfRateRequest(const bytes& request) {
  static const std::vector<std::pair<const unsigned char*, unsigned>> kRates = {
      {SerialDV::DV3000_REQ_3600X2400_RATEP, 72},    {SerialDV::DV3000_REQ_3600X2450_RATEP, 72},
      {SerialDV::DV3000_REQ_7200X4400_1_RATEP, 144}, {SerialDV::DV3000_REQ_7200X4400_2_RATEP, 144},
      {SerialDV::DV3000_REQ_7200X4400_3_RATEP, 144}, {SerialDV::DV3000_REQ_2450_RATEP, 49},
      {SerialDV::DV3000_REQ_4400_RATEP, 88},
  };
  for (const auto& [packet, bits] : kRates) {
    if (request == bytes(packet, packet + SerialDV::DV3000_REQ_RATEP_LEN)) return bits;
  }
  return 0;
}

bytes productIdAnswer() {
  // The chip's product ID, with its eighth character turned to '0' for a single-channel host.
  std::string id = chipsim::kProductId;
  id[7] = '0';
  bytes p = {0x61, 0x00, static_cast<uint8_t>(id.size() + 2), 0x00, 0x30};
  for (char ch : id) p.push_back(static_cast<uint8_t>(ch));
  p.push_back(0x00);
  return p;
}

bytes speechPacket(const samples& s) {
  bytes p(SerialDV::DV3000_AUDIO_HEADER,
          SerialDV::DV3000_AUDIO_HEADER + SerialDV::DV3000_AUDIO_HEADER_LEN);
  for (int16_t v : s) {
    p.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    p.push_back(static_cast<uint8_t>(v));
  }
  return p;
}

// Follows one client's requests as the daemon and the chip should: rate and gains as the
// client sets them, and the answer each request should get.
class referenceModel {
 public:
  // The whole answer `r` should get; nothing for a datagram that is not a request this library
  // makes, or one whose answer the stand-in codec cannot tell.
  std::optional<bytes> answer(const bytes& r) {
    if (r.size() < 5 || r[0] != 0x61) return std::nullopt;
    if (r[3] == 0x00 && r[4] == 0x30) return productIdAnswer();
    if (r[3] == 0x00 && r[4] == 0x0A) {
      bits_ = bitsOfRateRequest(r);
      if (bits_ == 0) return std::nullopt;
      return bytes{0x61, 0x00, 0x02, 0x00, 0x0A, 0x00};
    }
    if (r[3] == 0x00 && r[4] == 0x4B && r.size() == 7) {
      gainIn_ = static_cast<int8_t>(r[5]);
      gainOut_ = static_cast<int8_t>(r[6]);
      return bytes{0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};
    }
    if (r[3] == 0x02 && r.size() == kHostSpeechPacketSize) {
      samples s;
      for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<int16_t>(r[6 + 2 * i] << 8 | r[7 + 2 * i]);
      }
      const std::optional<bytes> frame = codedFrame(s, gainIn_, bits_);
      if (!frame) return std::nullopt;
      bytes p = {0x61, 0x00, static_cast<uint8_t>(frame->size() + 2), 0x01, 0x01,
                 static_cast<uint8_t>(bits_)};
      p.insert(p.end(), frame->begin(), frame->end());
      return p;
    }
    if (r[3] == 0x01 && r.size() >= 6 && r[4] == 0x01) {
      const bytes frame(r.begin() + 6, r.end());
      if (auto s = decodedSpeech(frame, gainOut_, r[5])) return speechPacket(*s);
    }
    return std::nullopt;
  }

 private:
  int8_t gainIn_ = 0;
  int8_t gainOut_ = 0;
  unsigned bits_ = kStartBits;
};

// ---- Reading the tap's record ------------------------------------------------------------------

// Up to 25 bytes, the largest channel data packet (144 bits), in full.
std::string hex(const bytes& b, size_t upTo = 25) {
  std::string s;
  char two[4];
  for (size_t i = 0; i < b.size() && i < upTo; ++i) {
    std::snprintf(two, sizeof two, "%s%02X", i == 0 ? "" : " ", b[i]);
    s += two;
  }
  if (b.size() > upTo) s += " ... (" + std::to_string(b.size()) + " bytes)";
  return s;
}

std::string describe(const bytes& r) {
  if (r.size() >= 5 && r[3] == 0x00 && r[4] == 0x30) return "product-ID request";
  if (r.size() >= 5 && r[3] == 0x00 && r[4] == 0x0A) return "rate request";
  if (r.size() >= 7 && r[3] == 0x00 && r[4] == 0x4B) {
    return "gain request (in " + std::to_string(static_cast<int8_t>(r[5])) + " dB, out " +
           std::to_string(static_cast<int8_t>(r[6])) + " dB)";
  }
  if (r.size() >= 4 && r[3] == 0x02) return "speech frame";
  if (r.size() >= 6 && r[3] == 0x01) return std::to_string(r[5]) + "-bit channel frame";
  return "datagram " + hex(r);
}

// Where `got` first differs from `want`, when the hex dumps may not show it.
std::string differsFrom(const bytes& got, const bytes& want) {
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = static_cast<size_t>(g - got.begin());
  if (g == got.end() || w == want.end()) return "";
  char text[48];
  std::snprintf(text, sizeof text, " (byte %zu is %02X, expected %02X)", at, *g, *w);
  return text;
}

bool isGainRequest(const bytes& r) { return r.size() >= 5 && r[3] == 0x00 && r[4] == 0x4B; }

// What is wrong with one client's conversation as the tap saw it: requests without exactly
// one answer, answers that differ from the reference, and datagrams from the daemon that no
// request asked for.
std::vector<std::string> conversationFaults(const std::vector<udpTap::datagram>& record) {
  std::vector<std::string> faults;
  referenceModel model;
  const udpTap::datagram* request = nullptr;
  std::string what;
  std::optional<bytes> want;
  int answers = 0;
  int n = 0;
  auto endOfRequest = [&] {
    if (request != nullptr && answers == 0) faults.push_back(what + ": no answer");
  };
  for (const udpTap::datagram& d : record) {
    if (d.fromClient) {
      endOfRequest();
      request = &d;
      what = "request " + std::to_string(++n) + ", " + describe(d.bytes);
      want = model.answer(d.bytes);
      answers = 0;
      if (!want) faults.push_back(what + ": not a request the library was expected to make");
      continue;
    }
    if (request == nullptr || ++answers > 1) {
      faults.push_back("unasked-for " + describe(d.bytes) + " " + hex(d.bytes) + " after " +
                       (request == nullptr ? "no request" : what));
      continue;
    }
    if (!want || d.bytes == *want) continue;
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(d.at - request->at);
    faults.push_back(what + ": answered after " + std::to_string(after.count()) + " us with " +
                     hex(d.bytes) + ", expected " + hex(*want) + differsFrom(d.bytes, *want));
  }
  endOfRequest();
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  " + l;
  return s;
}

// ---- The clients -------------------------------------------------------------------------------

// The clients run in a process of their own (see the rig) and tell the test what they got
// through a pipe, a line at a time in one write each, so the lines of the three threads never
// mix and those written before a crash arrive: "<client> opened", "<client> fault <text>" and
// "<client> done".
class reportPipe {
 public:
  explicit reportPipe(int fd) : fd_(fd) {}
  void say(size_t client, const std::string& what) const {
    const std::string line = std::to_string(client) + " " + what + "\n";
    ssize_t ignored = write(fd_, line.data(), line.size());
    (void)ignored;  // the test has gone: nobody is left to tell
  }

 private:
  int fd_;
};

std::string firstDifference(const samples& got, const samples& want) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return "sample " + std::to_string(i) + " is " + std::to_string(got[i]) + ", expected " +
             std::to_string(want[i]);
    }
  }
  return "";
}

// Encodes one frame of speech and decodes the channel frame it should have become, and reports
// what differs from the stand-in codec with the phase's gains.
void codeFrame(SerialDV::DVController& dv, size_t client, const phase& p, int frameNo,
               const reportPipe& report) {
  const std::string fault = "fault frame " + std::to_string(frameNo) + ": ";
  const unsigned bits = SerialDV::DVController::getNbMbeBits(p.rate);
  const size_t n = SerialDV::DVController::getNbMbeBytes(p.rate);
  const samples s = speech(client, frameNo);
  const std::optional<bytes> wantFrame = codedFrame(s, static_cast<int8_t>(p.gainIn), bits);
  if (!wantFrame || wantFrame->size() != n) {
    report.say(client, fault + "the chip simulator codes no " + std::to_string(n) + "-byte " +
                           std::to_string(bits) + "-bit frames");
    return;
  }

  std::array<unsigned char, SerialDV::MBE_FRAME_MAX_LENGTH_BYTES> got{};
  if (!dv.encode(s.data(), got.data(), p.rate, p.gainIn)) {
    report.say(client, fault + "encode failed");
  } else if (!std::equal(wantFrame->begin(), wantFrame->end(), got.begin())) {
    report.say(client, fault + "encoded to " + hex(bytes(got.begin(), got.begin() + n)) +
                           ", expected " + hex(*wantFrame));
  }

  samples heard{};
  const std::optional<samples> want =
      decodedSpeech(*wantFrame, static_cast<int8_t>(p.gainOut), bits);
  if (!dv.decode(heard.data(), wantFrame->data(), p.rate, p.gainOut)) {
    report.say(client, fault + "decode failed");
  } else if (heard != *want) {
    report.say(client, fault + "decoded " + firstDifference(heard, *want));
  }
}

// How the clients keep time: as fast as the answers come, each frame after the one before, or
// live, one frame every 20 ms, the three clients' frames in step.
enum class pace { asAnswered, live };
constexpr std::chrono::milliseconds kFrameSlot = 20ms;

// Opens a client on its port once every client is ready to, and codes its plan's frames; live,
// frame n of every client starts `n` slots after `start`, which the first client to get there
// sets once all have opened.
void runClient(size_t client, const clientPlan& plan, pace how, std::latch& together,
               std::latch& opened, std::atomic<int64_t>& start, const reportPipe& report) {
  SerialDV::DVController dv;
  together.arrive_and_wait();
  const bool ok = dv.open("127.0.0.1:" + std::to_string(kClientPorts[client]));
  if (ok) report.say(client, "opened");
  opened.arrive_and_wait();
  if (ok) {
    int64_t expected = 0;
    const int64_t soon =
        (std::chrono::steady_clock::now() + kFrameSlot).time_since_epoch().count();
    start.compare_exchange_strong(expected, soon);
    const std::chrono::steady_clock::time_point t0{std::chrono::steady_clock::duration(start.load())};
    int frameNo = 0;
    for (const phase& p : plan) {
      for (int f = 0; f < p.frames; ++f) {
        if (how == pace::live) std::this_thread::sleep_until(t0 + frameNo * kFrameSlot);
        codeFrame(dv, client, p, frameNo++, report);
      }
    }
    dv.close();
  }
  report.say(client, "done");
}

// The clients' process: waits for a byte on `go`, runs one client per plan on threads of its
// own, and ends without running the test program's exit handlers. The answer waits are
// stretched (see select at the end).
[[noreturn]] void clientsProcess(const std::vector<clientPlan>& plans, pace how, int go,
                                 int reportFd) {
  stretchAnswerWaits = true;
  char byte;
  if (read(go, &byte, 1) != 1) _exit(1);
  const reportPipe report(reportFd);
  std::latch together(static_cast<std::ptrdiff_t>(plans.size()));
  std::latch opened(static_cast<std::ptrdiff_t>(plans.size()));
  std::atomic<int64_t> start{0};
  std::vector<std::thread> threads;
  for (size_t c = 0; c < plans.size(); ++c) {
    threads.emplace_back(
        [&, c] { runClient(c, plans[c], how, together, opened, start, report); });
  }
  for (std::thread& t : threads) t.join();
  _exit(0);
}

// What one client told the test.
struct clientRun {
  bool opened = false;
  bool done = false;
  std::vector<std::string> faults;
};

// Reads the clients' lines until the pipe closes, which it does when their process ends, or
// until `limit` has passed. `ended` tells which.
std::vector<clientRun> readReports(int fd, size_t clients, std::chrono::milliseconds limit,
                                   bool& ended) {
  std::vector<clientRun> runs(clients);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string pending;
  char buf[4096];
  ended = false;
  while (!ended) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) ended = true;
    if (n > 0) pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::istringstream line(pending.substr(0, nl));
      size_t c = clients;
      std::string what;
      line >> c >> what;
      if (c >= clients) continue;
      if (what == "opened") runs[c].opened = true;
      if (what == "done") runs[c].done = true;
      if (what == "fault") {
        std::string text;
        std::getline(line >> std::ws, text);
        runs[c].faults.push_back(text);
      }
    }
  }
  return runs;
}

// The exit status of process `pid`, once it has ended within `limit`; else it is killed and
// nothing is returned.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(5ms);
  }
  return status;
}

// ---- The rig -----------------------------------------------------------------------------------

class serialdvClients : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) {
      GTEST_SKIP() << "needs a private network namespace: " << why;
    }
    std::vector<std::pair<uint16_t, uint16_t>> redirects;
    for (size_t i = 0; i < kClients; ++i) redirects.emplace_back(kClientPorts[i], kTapPorts[i]);
    if (std::string why = redirectUdpPorts(redirects); !why.empty()) {
      GTEST_SKIP() << "needs nftables to redirect the clients' ports: " << why;
    }

    chipsim_ = std::make_unique<process>(builtExecutable("duskvale-chipsim"), simulatorArgs_);
    auto path = chipsim_->readLine();
    ASSERT_TRUE(path) << "the chip simulator named no terminal";
    daemon_ = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{
            "-config", dir_.write("config.ini", daemonConfig(*path, kDaemonPorts, configExtra_))});
    ASSERT_TRUE(daemon_->waitForLine("Product ID: " + std::string(chipsim::kProductId)));
    for (uint16_t p : kDaemonPorts) ASSERT_TRUE(waitTaken(p)) << "port " << p;
    waitForTheChipsLastStartUpAnswer();
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->kill();
      EXPECT_EQ(daemon_->allStderr(), "");
    }
  }

  // The chip answers the packet-mode command that the daemon sends it at start-up, and the
  // daemon hands that answer to the host of channel 0x42 if one has spoken by then; a client
  // would take it for the answer to its own next request. The chip answers in order, so once a
  // product-ID request sent to that channel is answered, the earlier answer has gone by.
  void waitForTheChipsLastStartUpAnswer() {
    udpPeer early;
    early.sendTo(kDaemonPorts[2], {0x61, 0x00, 0x01, 0x00, 0x30});
    for (;;) {
      auto got = early.receive(5s);
      ASSERT_TRUE(got) << "no answer to a product-ID request at start-up";
      if (got->size() > 4 && (*got)[3] == 0x00 && (*got)[4] == 0x30) return;
    }
  }

  // Runs one client per plan, each on its own thread, all opening at the same moment; then
  // checks what each client got and its conversation with the daemon as the tap saw it.
  void runAndCheck(const std::vector<clientPlan>& plans, pace how = pace::asAnswered) {
    int go[2], report[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    // Forked while this process has one thread (the tap's starts below), so the clients'
    // process may start threads of its own.
    const pid_t clients = fork();
    if (clients == 0) {
      close(go[1]);
      close(report[0]);
      clientsProcess(plans, how, go[0], report[1]);
    }
    close(go[0]);
    close(report[1]);
    ASSERT_GT(clients, 0) << "fork failed";
    auto tap = std::make_unique<udpTap>(kTapPorts, kDaemonPorts);
    EXPECT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);  // without the byte, the clients' process ends at once
    bool ended = false;
    const std::vector<clientRun> runs =
        readReports(report[0], plans.size(), kClientsLimit, ended);
    close(report[0]);
    const std::optional<int> status = reap(clients, ended ? 5s : 0ms);
    if (!status) {
      ADD_FAILURE() << "the clients were not done within " << kClientsLimit.count() << " ms";
    } else if (WIFSIGNALED(*status)) {
      ADD_FAILURE() << "the clients' process was ended by signal " << WTERMSIG(*status)
                    << "; the library's last lines on standard error say why";
    } else {
      EXPECT_EQ(WEXITSTATUS(*status), 0) << "exit status of the clients' process";
    }
    // An answer that comes after its client has stopped waiting is a fault too.
    std::this_thread::sleep_for(kAnswerWait);
    std::vector<std::vector<udpTap::datagram>> records;
    for (size_t c = 0; c < plans.size(); ++c) records.push_back(tap->record(c));
    tap.reset();

    for (size_t c = 0; c < plans.size(); ++c) {
      SCOPED_TRACE("client on port " + std::to_string(kClientPorts[c]));
      const std::vector<udpTap::datagram>& record = records[c];
      // Without the redirect the library would talk to its own socket and open "fine".
      ASSERT_FALSE(record.empty()) << "nothing the client sent reached the daemon";
      EXPECT_EQ(record.front().bytes, (bytes{0x61, 0x00, 0x01, 0x00, 0x30}));
      EXPECT_TRUE(runs[c].opened) << "open failed";
      EXPECT_TRUE(runs[c].done) << "the client did not finish";
      EXPECT_TRUE(runs[c].faults.empty()) << "what the client got:" << joined(runs[c].faults);
      const std::vector<std::string> faults = conversationFaults(record);
      EXPECT_TRUE(faults.empty()) << "its conversation with the daemon:" << joined(faults);
      if (runs[c].opened && runs[c].done) {
        int gainRequests = 0;
        for (const udpTap::datagram& d : record) {
          gainRequests += d.fromClient && isGainRequest(d.bytes);
        }
        EXPECT_EQ(gainRequests, gainChanges(plans[c])) << "gain requests the library sent";
      }
    }
  }

  std::vector<std::string> simulatorArgs_;  // the chip simulator's command line
  std::string configExtra_;                 // more of the daemon's configuration
  tempDir dir_;
  std::unique_ptr<process> chipsim_;
  std::unique_ptr<process> daemon_;
};

using SerialDV::DVRate3600x2400;
using SerialDV::DVRate3600x2450;

// 72-bit frames at both of the library's 3600 bps rates, gains changing as the clients code.
TEST_F(serialdvClients, ThreeClientsChangeGainsAndRatesWhileTheyCodeAtOnce) {
  runAndCheck({
      {{DVRate3600x2400, 0, 0, 6}, {DVRate3600x2400, 6, -6, 6}, {DVRate3600x2400, -12, 3, 6}},
      {{DVRate3600x2450, -3, 0, 6}, {DVRate3600x2450, -3, 9, 6}, {DVRate3600x2450, 0, 0, 6}},
      {{DVRate3600x2450, 0, 0, 6}, {DVRate3600x2400, 4, -4, 6}, {DVRate3600x2450, 0, -4, 6}},
  });
}

// The library's other frame sizes, 49, 88 and 144 bits, each on its own channel and one after
// the other on one channel, with gains: the channel's frame size follows each rate request,
// and every frame is coded at it.
TEST_F(serialdvClients, EveryFrameSizeOfTheLibrarysRates) {
  runAndCheck({
      {{SerialDV::DVRate2450, 0, 0, 6}, {SerialDV::DVRate2450, 5, -7, 6}, {DVRate3600x2400, 0, 0, 6}},
      {{SerialDV::DVRate4400, -9, 4, 6}, {SerialDV::DVRate7200x4400, -9, 4, 6}},
      {{SerialDV::DVRate7200x4400, 0, 0, 6}, {SerialDV::DVRate7200x4400, 8, -2, 6},
       {SerialDV::DVRate2450, 0, 0, 6}, {SerialDV::DVRate4400, 3, 3, 6}},
  });
}

// Live, as radio software codes: the simulator keeps the line's time both ways at 921600 baud,
// the daemon writes its debug log, and the clients code one frame each every 20 ms, in step.
// 650 frames each (13 s), at two frame sizes, with the gains changed part way and one client
// changing rate: every answer comes to its own client, in order, whole, and the line's turns,
// the answers owed and the log's writer keep up with live pace for 13 s. Whether each answer
// also comes within the library's own 20 ms is a matter of time on a shared machine, measured
// by the live benchmark (make bench-live), not here: the answer waits stay stretched.
//
// The test takes a real-time priority for itself before it starts anything when it may, and
// every process and thread it starts (the simulator, the daemon, the tap, the clients) inherits
// it, so that the live pace is kept even on a machine that builds beside it.
class serialdvLive : public serialdvClients {
 protected:
  serialdvLive() {
    simulatorArgs_ = {"--baud", "921600"};
    configExtra_ = "[LOG]\ndebug = 1\nlogfile = " + dir_.path() + "/Duskvale.log\n";
  }
  void SetUp() override {
    sched_param realTime{};
    realTime.sched_priority = 10;
    hadPolicy_ = sched_getscheduler(0);
    sched_getparam(0, &hadParam_);
    realTime_ = sched_setscheduler(0, SCHED_RR, &realTime) == 0;
    serialdvClients::SetUp();
  }
  void TearDown() override {
    serialdvClients::TearDown();
    if (realTime_) sched_setscheduler(0, hadPolicy_, &hadParam_);
  }

 private:
  bool realTime_ = false;
  int hadPolicy_ = SCHED_OTHER;
  sched_param hadParam_{};
};

TEST_F(serialdvLive, ThreeClientsCodeLiveAudioInStepWithTheDebugLogOn) {
  runAndCheck(
      {
          {{DVRate3600x2400, 0, 0, 300}, {DVRate3600x2400, 6, -6, 350}},
          {{SerialDV::DVRate2450, -3, 0, 325}, {SerialDV::DVRate2450, -3, 9, 325}},
          {{DVRate3600x2450, 0, 0, 200}, {SerialDV::DVRate2450, 4, -4, 450}},
      },
      pace::live);
}

// The README's recipe for a client that binds the server's own port number: the rule set it
// shows, loaded as it is, with the daemon on the ports it redirects to and a libserialdv client
// on the same machine's 127.0.0.1:2460. Without the redirect the library would hear its own
// speech packet and fail the encode; through it the daemon's chip answers.
TEST(readmeRecipe, ThePortRedirectLetsALibraryClientShareTheDaemonsMachine) {
  std::ifstream in(std::string(DUSKVALE_SOURCE_DIR) + "/README.md");
  std::stringstream all;
  all << in.rdbuf();
  const std::string readme = all.str();
  const size_t open = readme.find("```nft\n");
  ASSERT_NE(open, std::string::npos) << "the README shows no nftables rule set";
  const size_t from = open + 7;
  const std::string rules = readme.substr(from, readme.find("```", from) - from);
  std::vector<uint16_t> clientPorts, daemonPorts;
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    unsigned a = 0, b = 0;
    if (std::sscanf(line.c_str(), " udp dport %u redirect to :%u", &a, &b) == 2) {
      clientPorts.push_back(static_cast<uint16_t>(a));
      daemonPorts.push_back(static_cast<uint16_t>(b));
    }
  }
  ASSERT_EQ(clientPorts, (std::vector<uint16_t>{2460, 2461, 2462}));

  if (std::string why = enterPrivateNetwork(); !why.empty()) {
    GTEST_SKIP() << "needs a private network namespace: " << why;
  }
  if (std::string why = loadNftRules(rules); !why.empty()) {
    GTEST_SKIP() << "needs nftables: " << why;
  }
  tempDir dir;
  process chipsim(builtExecutable("duskvale-chipsim"), {});
  const std::optional<std::string> path = chipsim.readLine();
  ASSERT_TRUE(path);
  process daemon(builtExecutable("duskvale"),
                 {"-config", dir.write("config.ini", daemonConfig(*path, daemonPorts))});
  ASSERT_TRUE(daemon.waitForLine("Product ID: " + std::string(chipsim::kProductId)));
  for (uint16_t p : daemonPorts) ASSERT_TRUE(waitTaken(p)) << "port " << p;

  const std::optional<std::string> said = outputOfChild([] {
    stretchAnswerWaits = true;
    SerialDV::DVController dv;
    if (!dv.open("127.0.0.1:2460")) return std::string("open failed");
    std::array<short, 160> speech{};
    for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<short>(i % 2 ? 3000 : -3000);
    std::array<unsigned char, 9> frame{};
    const bool encoded = dv.encode(speech.data(), frame.data(), SerialDV::DVRate3600x2450, 0);
    dv.close();
    return std::string(encoded ? "encoded" : "encode failed");
  });
  EXPECT_EQ(said, "encoded");
  daemon.kill();
  EXPECT_EQ(daemon.allStderr(), "");
}

}  // namespace
}  // namespace duskvale::testing

// The library waits for each answer with select(), 20 ms at most. In the clients' process that
// wait is stretched to kAnswerWait: how fast the daemon answers is the benchmarks' business,
// and a busy machine or a sanitizer build must not turn a slow answer into a missing one. A
// missing answer then costs kAnswerWait. The definition here takes the place of the C
// library's for the library too, as the executable's symbols come first.
extern "C" int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                      timeval* timeout) {
  using selectFunction = int (*)(int, fd_set*, fd_set*, fd_set*, timeval*);
  static const auto next = reinterpret_cast<selectFunction>(dlsym(RTLD_NEXT, "select"));
  if (timeout == nullptr || !duskvale::testing::stretchAnswerWaits) {
    return next(nfds, readfds, writefds, exceptfds, timeout);
  }
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(
      duskvale::testing::kAnswerWait);
  timeval stretched{static_cast<time_t>(wait.count() / 1000000),
                    static_cast<suseconds_t>(wait.count() % 1000000)};
  return next(nfds, readfds, writefds, exceptfds, &stretched);
}
