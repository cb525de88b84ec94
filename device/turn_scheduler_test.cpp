// The line's turns with made-up times: who goes next and when, with several writers waiting,
// the way back taken by the answers owed, a channel owed two answers, the daemon's own packets,
// and one frame at a time. A small driver runs the scheduler as the threads do, and a simulated
// chip answers each packet as soon as its way back can carry the answer.
#include "device/turn_scheduler.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/owed_answers.h"
#include "tests/support/chip_packets.h"
#include "device/wire_account.h"
#include "settings/info.h"

namespace duskvale::testing {
namespace {

using namespace std::chrono_literals;
using clock = turnScheduler::clock;

constexpr int64_t kBaud = 921600;
constexpr uint8_t kDaemon = 0;  // `from` of the daemon's own packets

// The wire time of n bytes at 921600 baud, 8N1: 10850.69 ns a byte.
clock::duration wire(int64_t n) { return std::chrono::nanoseconds(n * 10'000'000'000LL / kBaud); }

// Beside the speech and channel data of tests/support/chip_packets.h, a gain command of 7 bytes
// answered with 6.
const bytes kGain = {0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x00};
const bytes kGainReply = {0x61, 0x00, 0x02, 0x00, 0x4B, 0x00};

// What the simulated chip sends back for `p`.
bytes replyTo(const bytes& p) {
  if (p[3] == 0x02) return channelData(p[4]);
  if (p[3] == 0x01) return speech(p[4]);
  return kGainReply;
}
expectedAnswer answerOf(const bytes& p) { return answerTo(p, channelDataBytes(kDefaultRate)); }

// A writer asks at `at` (after the start) to write `unit`; it asks again as soon as it has
// written, `times` in all, as a host that keeps sending does.
struct ask {
  clock::duration at;
  uint8_t from;  // a channel 0x40-0x42, or kDaemon
  std::vector<bytes> unit;
  int times = 1;
};
// A packet from the chip at `at`, besides the simulated chip's answers.
struct answer {
  clock::duration at;
  bytes p;
};
// A unit written: by whom and when (after the start).
struct wrote {
  uint8_t from;
  clock::duration at;
};

std::string describe(const std::vector<wrote>& ws) {
  std::string s;
  for (const wrote& w : ws) {
    char one[48];
    std::snprintf(one, sizeof one, " 0x%02X@%.3fms", w.from,
                  std::chrono::duration<double, std::milli>(w.at).count());
    s += one;
  }
  return s;
}

// The same writers in the same order, each at its time within a microsecond (the account
// rounds each wire time down to the nanosecond).
void expectWrites(const std::vector<wrote>& got, const std::vector<wrote>& want) {
  bool same = got.size() == want.size();
  for (size_t i = 0; same && i < got.size(); ++i) {
    const clock::duration off = got[i].at - want[i].at;
    same = got[i].from == want[i].from && off < 1us && off > -1us;
  }
  EXPECT_TRUE(same) << "wrote:" << describe(got) << "\n want:" << describe(want);
}

// Runs the scheduler as lineTurns does, with writes that take no time of their own: after each
// request, answer or time the scheduler named, the writer whose turn it is writes at once.
// With `chipAnswers`, the chip answers every packet as soon as its way back can carry it.
class lineDriver {
 public:
  explicit lineDriver(int64_t baud, bool chipAnswers)
      : chipAnswers_(chipAnswers), chipIn_(baud), chipBack_(baud) {
    turns_.setBaud(baud, kStart);
  }

  std::vector<wrote> run(const std::vector<ask>& asks, const std::vector<answer>& answers,
                         clock::duration until) {
    for (size_t i = 0; i < asks.size(); ++i) events_.emplace(kStart + asks[i].at, event{i, {}});
    for (const answer& a : answers) events_.emplace(kStart + a.at, event{std::nullopt, a.p});
    clock::time_point now = kStart;
    for (;;) {
      while (!events_.empty() && events_.begin()->first <= now) {
        const event e = events_.begin()->second;
        events_.erase(events_.begin());
        if (e.ask) {
          askFor(asks, *e.ask, asks[*e.ask].times, now);
        } else {
          turns_.answered(e.p, now);
        }
      }
      const turnScheduler::turn t = turns_.next(now);
      if (t.who && t.at <= now) {
        writeTurn(asks, *t.who, now);
        continue;
      }
      clock::time_point at = t.who ? t.at : clock::time_point::max();
      if (!events_.empty()) at = std::min(at, events_.begin()->first);
      if (at == clock::time_point::max() || at > kStart + until) break;
      EXPECT_GT(at, now) << "the scheduler named a time it did not keep";
      now = at;
    }
    return wrote_;
  }

  size_t owed() const { return turns_.owed(); }
  size_t waiting() const { return turns_.waiting(); }

  static constexpr clock::time_point kStart = clock::time_point(100s);

 private:
  struct event {
    std::optional<size_t> ask;  // none: a packet from the chip
    bytes p;
  };
  struct request {
    size_t ask;
    int timesLeft;
    clock::time_point since;
  };

  void askFor(const std::vector<ask>& asks, size_t i, int timesLeft, clock::time_point now) {
    turnScheduler::unit u;
    for (const bytes& p : asks[i].unit) {
      u.inBytes += p.size();
      u.backBytes += answerOf(p).bytes;
    }
    const turnScheduler::ticket t = turns_.ask(turnScheduler::writerOf(asks[i].from), u, now);
    waiting_[t] = request{i, timesLeft, now};
  }

  void writeTurn(const std::vector<ask>& asks, turnScheduler::ticket t, clock::time_point now) {
    turns_.take(t, now);
    const request r = waiting_.at(t);
    waiting_.erase(t);
    const ask& a = asks[r.ask];
    for (const bytes& p : a.unit) {
      turns_.writing(p.size(), turnScheduler::writerOf(a.from), answerOf(p), r.since, now);
      chipIn_.add(p.size(), now);
      if (!chipAnswers_) continue;
      const bytes reply = replyTo(p);
      chipBack_.add(reply.size(), chipIn_.freeAt());
      events_.emplace(chipBack_.freeAt(), event{std::nullopt, reply});
    }
    wrote_.push_back(wrote{a.from, now - kStart});
    if (r.timesLeft > 1) askFor(asks, r.ask, r.timesLeft - 1, now);
  }

  bool chipAnswers_;
  turnScheduler turns_;
  wireAccount chipIn_;    // the bytes on their way to the chip
  wireAccount chipBack_;  // its answers on their way back
  std::multimap<clock::time_point, event> events_;
  std::map<turnScheduler::ticket, request> waiting_;
  std::vector<wrote> wrote_;
};

struct testCase {
  const char* what;
  std::vector<ask> asks;
  std::vector<answer> answers;
  bool chipAnswers;
  std::vector<wrote> want;
};

void runCases(const std::vector<testCase>& cases, int64_t baud = kBaud) {
  for (const testCase& c : cases) {
    SCOPED_TRACE(c.what);
    lineDriver line(baud, c.chipAnswers);
    expectWrites(line.run(c.asks, c.answers, 3s), c.want);
    EXPECT_EQ(line.waiting(), 0u) << "a writer never had its turn";
  }
}

// Among the writers that may go, the turn goes where it costs the others least, and the way in
// and the way back each keep about one packet ahead.
TEST(turnSchedulerTest, TheTurnGoesWhereItCostsTheOthersLeast) {
  const bytes s40 = speech(0x40), s42 = speech(0x42), c40 = channelData(0x40),
              c41 = channelData(0x41);
  runCases({
      // 0x42's speech is on the way in. Speech first would hold 0x41's channel data back by a
      // whole packet; the channel data first holds the speech back by 16 bytes, and its long
      // answer uses the idle way back meanwhile. Both wait for the way in's room.
      {"a short request with a long answer goes before a long one with a short answer",
       {{0us, 0x42, {s42}}, {100us, 0x40, {s40}}, {100us, 0x41, {c41}}},
       {},
       true,
       {{0x42, 0us}, {0x41, wire(327 - 192)}, {0x40, wire(343 - 192)}}},
      // 0x40's channel data owes 327 bytes of speech, on the way back from wire(16) to
      // wire(343). Another channel's 16 bytes wait until no more than the allowance of that
      // answer is left by the time they are in.
      {"a request waits while the answers owed hold the way back",
       {{0us, 0x40, {c40}}, {100us, 0x41, {c41}}},
       {},
       true,
       {{0x40, 0us}, {0x41, wire(343 - 192 - 16)}}},
      // 0x40 keeps asking; 0x41 asks once, while 0x40's second packet is on the line. It goes
      // at the next turn, behind that packet alone, and 0x40 goes on after it.
      {"one channel cannot hold the line",
       {{0us, 0x40, {s40}, 5}, {5ms, 0x41, {speech(0x41)}}},
       {},
       true,
       {{0x40, 0us},
        {0x40, wire(135)},
        {0x41, wire(462)},
        {0x40, wire(789)},
        {0x40, wire(1116)},
        {0x40, wire(1443)}}},
      // Two speech packets cost the same: 0x40 goes first, as the next writer round, and 0x41
      // is passed over. 0x42's channel data, which asks next, would cost 0x41 less than 0x41
      // costs it; 0x41 goes first all the same.
      {"a writer passed over once goes next, before a cheaper one",
       {{0us, 0x40, {s40}}, {0us, 0x41, {speech(0x41)}}, {1us, 0x42, {channelData(0x42)}}},
       {},
       true,
       {{0x40, 0us}, {0x41, wire(135)}, {0x42, wire(462)}}},
  });
}

// Each channel is owed at most two answers by the chip for packets that have reached it; the
// daemon's own packets are not bounded.
TEST(turnSchedulerTest, AChannelOwedTwoAnswersWaitsForOne) {
  const bytes s40 = speech(0x40), s41 = speech(0x41);
  runCases({
      {"its third packet waits for an answer while another channel goes on",
       {{0ms, 0x40, {s40}}, {5ms, 0x40, {s40}}, {9ms, 0x40, {s40}}, {9100us, 0x41, {s41}}},
       {{20ms, channelData(0x40)}},
       false,
       {{0x40, 0ms}, {0x40, 5ms}, {0x41, 9100us}, {0x40, 20ms}}},
      {"an answer that never comes is given up a deadline after its packet reached the chip",
       {{0ms, 0x40, {s40}}, {5ms, 0x40, {s40}}, {9ms, 0x40, {s40}}},
       {},
       false,
       {{0x40, 0ms}, {0x40, 5ms}, {0x40, wire(327) + owedAnswers::kAnswerDeadline}}},
      {"an answer of another channel frees nothing",
       {{0ms, 0x40, {s40}}, {5ms, 0x40, {s40}}, {9ms, 0x40, {s40}}},
       {{20ms, channelData(0x41)}},
       false,
       {{0x40, 0ms}, {0x40, 5ms}, {0x40, wire(327) + owedAnswers::kAnswerDeadline}}},
      {"the daemon's own packets are not bounded",
       {{0ms, kDaemon, {kGain}}, {1ms, kDaemon, {kGain}}, {2ms, kDaemon, {kGain}}},
       {},
       false,
       {{kDaemon, 0ms}, {kDaemon, 1ms}, {kDaemon, 2ms}}},
      {"a channel's own control packets are",
       {{0ms, 0x40, {kGain}}, {1ms, 0x40, {kGain}}, {2ms, 0x40, {kGain}}},
       {},
       false,
       {{0x40, 0ms}, {0x40, 1ms}, {0x40, wire(7) + owedAnswers::kAnswerDeadline}}},
  });
}

// A line without a rate keeps no time: every writer goes at once, the first the one after the
// last served (the daemon, at first), then the others passed over by it in the order they
// asked, and the first again behind them.
TEST(turnSchedulerTest, AnUnpacedLineTakesTurnsRoundTheWriters) {
  runCases({{"everyone at once",
             {{0us, kDaemon, {kGain}},
              {0us, 0x42, {speech(0x42)}},
              {0us, 0x41, {speech(0x41)}},
              {0us, 0x40, {speech(0x40)}, 2}},
             {},
             false,
             {{0x40, 0us}, {kDaemon, 0us}, {0x42, 0us}, {0x41, 0us}, {0x40, 0us}}}},
           0);
}

// One host, one frame at a time: once a frame's answer is in, nothing of it is left on either
// way's account, so the host's next frame goes at once, however the answer's size and time
// differ from what the ledger foresaw (16 bytes of channel data are owed for speech). Each case
// sends three frames; each answer comes `answerAfter` after its frame, and the next frame
// follows it by 0.2 ms, as a host on the same board would.
TEST(turnSchedulerTest, OneFrameAtATimeNeverWaitsOnceItsAnswerIsIn) {
  struct frameCase {
    const char* what;
    clock::duration answerAfter;
    bytes answer;
  };
  const frameCase cases[] = {
      {"channel data, as the chip answers: in at 3.55 ms, back 0.17 ms later", 3720us,
       channelData(0x40)},
      {"the speech echoed, 327 bytes: back two wire times after the write", 7100us, speech(0x40)},
      {"echoed, but the far end took its time", 12500us, speech(0x40)},
      {"channel data, early: before the way back's account has it leaving the chip", 3560us,
       channelData(0x40)},
  };
  for (const frameCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ask> asks;
    std::vector<answer> answers;
    std::vector<wrote> want;
    for (int frame = 0; frame < 3; ++frame) {
      const clock::duration at = frame * (c.answerAfter + 200us);
      asks.push_back({at, 0x40, {speech(0x40)}});
      answers.push_back({at + c.answerAfter, c.answer});
      want.push_back({0x40, at});
    }
    lineDriver line(kBaud, false);
    expectWrites(line.run(asks, answers, 1s), want);
    EXPECT_EQ(line.owed(), 0u);
  }
}

}  // namespace
}  // namespace duskvale::testing
