// Unit tests of the client's pieces: WAV files, packets, the channel-frame file, the command
// line, and the windowed exchange against a real loopback UDP socket that plays the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tools/client/frames.h"
#include "tools/client/options.h"
#include "tools/client/progress.h"
#include "tools/client/session.h"
#include "tools/client/status.h"
#include "tools/client/wav.h"
#include "tests/support/process.h"

namespace duskvale::client {
namespace {

using namespace std::chrono_literals;

// --- WAV ----------------------------------------------------------------------------------------

void put16(bytes& b, uint16_t v) {
  // The cast keeps the low eight bits, so the low byte goes first: 44100 (0xAC44) is stored as 44
  // AC.
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, then high half, so the four bytes come out little-endian: 16 becomes 10 00 00
// 00.
void put32(bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}
// Copies exactly four characters and no terminator, so `t` must have at least four; "fmt " needs
// its trailing blank.
void tag(bytes& b, const char* t) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t[i]));
}

// Builds a 24-byte chunk: the 8-byte header and the 16-byte body it declares. The two derived
// fields follow from the arguments: 8000 Hz, mono, 16-bit gives 16000 bytes a second and 2 bytes a
// sample frame. Tests patch the result by offset, so the order of the fields matters.
bytes fmtChunk(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  bytes b;
  tag(b, "fmt ");
  put32(b, 16);
  put16(b, format);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * bits / 8);
  put16(b, static_cast<uint16_t>(channels * bits / 8));
  put16(b, bits);
  return b;
}

// Writes `claimedSize` as given, without comparing it with `body`, so a test can build a chunk
// that lies about its length. No padding is added either: for an odd size the caller puts the pad
// byte in `body`.
bytes chunk(const char* name, const bytes& body, uint32_t claimedSize) {
  bytes b;
  tag(b, name);
  put32(b, claimedSize);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Joins the chunks in the order given, which lets a test leave one out or put data before its
// format.
bytes riff(std::initializer_list<bytes> chunks) {
  bytes b;
  tag(b, "RIFF");
  put32(b, 0);  // readers do not rely on it, and neither does parseWav
  tag(b, "WAVE");
  for (const auto& c : chunks) b.insert(b.end(), c.begin(), c.end());
  return b;
}

TEST(Wav, RoundTripKeepsEverySampleIncludingTheExtremes) {
  std::vector<int16_t> in = {0, 1, -1, 32767, -32768, 1234, -200};
  bytes file = buildWav(in);
  // The 12-byte RIFF header, the 24-byte fmt chunk and the 8-byte data header make 44; seven
  // samples add 14, so 58 bytes.
  ASSERT_EQ(file.size(), 44u + 2 * in.size());
  std::vector<int16_t> out;
  ASSERT_FALSE(parseWav(file, out));
  EXPECT_EQ(out, in);
  // Little-endian on disk whatever the machine: -200 is 38 FF.
  EXPECT_EQ(file[44 + 12], 0x38);
  // -200 is the seventh sample, so its two bytes lie 12 and 13 past the header.
  EXPECT_EQ(file[44 + 13], 0xFF);
}

TEST(Wav, SkipsOtherChunksWithTheirPaddingAndReadsExtensiblePcm) {
  bytes data = {0x01, 0x00, 0xFF, 0xFF};
  bytes extensible = fmtChunk(0xFFFE, 1, 8000, 16);
  // fmtChunk() wrote 16 here; the 24 bytes appended next bring the body to 40. The low byte of the
  // size field is enough to patch because both values fit in it.
  extensible[4] = 40;  // chunk size: 40 bytes, with the sub-format GUID
  extensible.insert(extensible.end(), {22, 0, 16, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0,
                                       0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71});
  // LIST claims 3 bytes but occupies 4, since chunks start on even offsets. A parser that moved on
  // by 3 would look for the next tag one byte early and miss the fmt chunk.
  bytes file = riff({chunk("LIST", {'a', 'b', 'c', 0}, 3), extensible,
                     chunk("data", data, 4)});
  std::vector<int16_t> out;
  auto err = parseWav(file, out);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(out, (std::vector<int16_t>{1, -1}));
}

// Five bytes are there although the size says 0xFFFFFFFF: they give two whole samples, and the odd
// fifth byte is dropped. So large a size would also wrap a 32-bit offset it was added to.
TEST(Wav, DataChunkClaimingMoreThanTheFileHoldsIsReadAsFarAsItGoes) {
  bytes file = riff({fmtChunk(1, 1, 8000, 16), chunk("data", {0x02, 0x00, 0x03, 0x00, 0x04}, 0xFFFFFFFF)});
  std::vector<int16_t> out;
  ASSERT_FALSE(parseWav(file, out));
  EXPECT_EQ(out, (std::vector<int16_t>{2, 3}));
}

TEST(Wav, RejectsWhatTheChipCannotTakeAndSaysWhatItFound) {
  struct row {
    const char* name;
    bytes file;
    const char* text;
  };
  // The format rows have an empty data chunk, so the format is the one thing to complain about. In
  // "huge chunk" the claimed size runs past the end of the file, so the good fmt chunk behind it
  // is not reached and counts as absent.
  const row rows[] = {
      {"stereo", riff({fmtChunk(1, 2, 8000, 16), chunk("data", {}, 0)}),
       "need 16-bit PCM, mono, 8000 Hz; this file is PCM, 2 channels, 8000 Hz, 16-bit"},
      {"44.1 kHz", riff({fmtChunk(1, 1, 44100, 16), chunk("data", {}, 0)}),
       "need 16-bit PCM, mono, 8000 Hz; this file is PCM, 1 channel, 44100 Hz, 16-bit"},
      {"8-bit", riff({fmtChunk(1, 1, 8000, 8), chunk("data", {}, 0)}),
       "need 16-bit PCM, mono, 8000 Hz; this file is PCM, 1 channel, 8000 Hz, 8-bit"},
      {"float", riff({fmtChunk(3, 1, 8000, 32), chunk("data", {}, 0)}),
       "need 16-bit PCM, mono, 8000 Hz; this file is format 0x0003, 1 channel, 8000 Hz, 32-bit"},
      {"no data", riff({fmtChunk(1, 1, 8000, 16)}), "not a usable WAV file (no data chunk)"},
      {"data first", riff({chunk("data", {0, 0}, 2), fmtChunk(1, 1, 8000, 16)}),
       "not a usable WAV file (data before its fmt chunk)"},
      {"huge chunk", riff({chunk("junk", {1, 2, 3}, 0xFFFFFFF0), fmtChunk(1, 1, 8000, 16)}),
       "not a usable WAV file (no fmt chunk)"},
      {"not RIFF", bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'},
       "not a WAV file (no RIFF/WAVE header)"},
      {"empty", bytes{}, "not a WAV file (no RIFF/WAVE header)"},
  };
  for (const auto& r : rows) {
    std::vector<int16_t> out;
    auto err = parseWav(r.file, out);
    // Must be an ASSERT: the next line dereferences `err`, which is empty when the file was
    // accepted.
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err->text, r.text) << r.name;
  }
}

// --- Packets and the channel-frame file ---------------------------------------------------------

TEST(Frames, SpeechPacketIsTheHostFramingOfOneFrameWithSilencePadding) {
  // Two samples whose bytes differ, so a swapped order would show: -2 must appear as FF FE and
  // 0x1234 as 12 34, big-endian, unlike in a WAV file.
  std::vector<int16_t> samples = {-2, 0x1234};
  bytes p = speechPacket(samples);
  // The length field 0x0142 is 322: a field byte, a count byte and 160 samples of 2 bytes. It
  // leaves out the 4 bytes of start, length and type, hence 326.
  ASSERT_EQ(p.size(), 326u);
  EXPECT_EQ((bytes{p.begin(), p.begin() + 10}),
            (bytes{0x61, 0x01, 0x42, 0x02, 0x00, 0xA0, 0xFF, 0xFE, 0x12, 0x34}));
  // The 158 samples not given, 316 bytes from offset 10 on, must be zero.
  for (size_t i = 10; i < p.size(); ++i) ASSERT_EQ(p[i], 0) << i;

  std::vector<int16_t> back;
  ASSERT_FALSE(appendSpeechSamples(p, back));
  ASSERT_EQ(back.size(), 160u);
  EXPECT_EQ(back[0], -2);  // sign survives where plain char is unsigned
  EXPECT_EQ(back[1], 0x1234);
}

TEST(Frames, SpeechReplyMustHoldTheSamplesItCounts) {
  bytes shortReply = {0x61, 0x00, 0x04, 0x02, 0x00, 0x02, 0x80, 0x00};  // counts 2, holds 1
  // Shared by the three calls below on purpose: the final comparison finds just the last reply's
  // sample, which also shows that the two refused replies appended nothing.
  std::vector<int16_t> out;
  EXPECT_TRUE(appendSpeechSamples(shortReply, out));
  // Well formed, but of type 0x01, a channel packet, where speech has type 0x02.
  bytes notSpeech = {0x61, 0x00, 0x02, 0x01, 0x01, 0x48};
  EXPECT_TRUE(appendSpeechSamples(notSpeech, out));
  bytes one = {0x61, 0x00, 0x04, 0x02, 0x00, 0x01, 0x80, 0x00};
  ASSERT_FALSE(appendSpeechSamples(one, out));
  EXPECT_EQ(out, (std::vector<int16_t>{-32768}));
}

// The file has no index or separators; each packet's length field says where the next begins. `a`
// takes 4 + 3 = 7 bytes and `b` 4 + 2 = 6, so whatever follows them starts at byte 13, the offset
// the errors must name.
TEST(Frames, ChannelFrameFileSplitsByLengthAndNamesTheFirstBadOffset) {
  bytes a = {0x61, 0x00, 0x03, 0x01, 0x01, 0x48, 0xAA};
  bytes b = {0x61, 0x00, 0x02, 0x01, 0x01, 0x00};
  bytes file = a;
  file.insert(file.end(), b.begin(), b.end());
  std::vector<bytes> frames;
  ASSERT_FALSE(readChannelFrames(file, frames));
  EXPECT_EQ(frames, (std::vector<bytes>{a, b}));

  struct row {
    const char* name;
    bytes tail;
    const char* text;
  };
  // Three ways for the bytes at 13 to be no channel packet: too few for a header, a length of 5
  // with one byte behind it, and a whole packet of another type.
  const row rows[] = {
      {"trailing byte", {0x00}, "not a channel-frame file (no channel packet at byte 13)"},
      {"cut-off packet", {0x61, 0x00, 0x05, 0x01, 0x01},
       "not a channel-frame file (no channel packet at byte 13)"},
      {"speech packet", {0x61, 0x00, 0x02, 0x02, 0x00, 0x00},
       "not a channel-frame file (no channel packet at byte 13)"},
  };
  for (const auto& r : rows) {
    bytes bad = file;
    bad.insert(bad.end(), r.tail.begin(), r.tail.end());
    std::vector<bytes> got;
    auto err = readChannelFrames(bad, got);
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err->text, r.text) << r.name;
  }
  // An empty file has no bad offset to name, so it gets an error of its own rather than passing as
  // zero frames.
  std::vector<bytes> none;
  auto err = readChannelFrames({}, none);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "holds no frames");
}

TEST(Frames, ChannelPacketLongerThanAChannelServerPassesIsRejected) {
  bytes big = {0x61, 0x01, 0x47, 0x01};  // length 327: 331 bytes, more than a server completes
  // Filled to the full 4 + 327 bytes, so that the packet is complete and its refusal is due to its
  // length, not to a cut-off end.
  big.resize(331, 0);
  std::vector<bytes> frames;
  EXPECT_TRUE(readChannelFrames(big, frames));
}

TEST(Frames, RequestsAndReplyTexts) {
  EXPECT_EQ(productIdRequest(), (bytes{0x61, 0x00, 0x01, 0x00, 0x30}));
  EXPECT_EQ(versionRequest(), (bytes{0x61, 0x00, 0x01, 0x00, 0x31}));
  std::array<uint8_t, 12> rate = {1, 0x30, 7, 0x63, 0x40, 0, 0, 0, 0, 0, 0, 0x48};
  bytes r = rateRequest(rate);
  // 4 header bytes, the field 0x0A and the 12 rate bytes; the length field counts the last 13,
  // 0x0D.
  ASSERT_EQ(r.size(), 17u);
  EXPECT_EQ((bytes{r.begin(), r.begin() + 6}), (bytes{0x61, 0x00, 0x0D, 0x00, 0x0A, 0x01}));
  EXPECT_EQ(r[16], 0x48);
  // Gains travel as one signed byte each in two's complement: -6 is FA, 127 is 7F and -128 is 80.
  EXPECT_EQ(gainRequest(-6, 127), (bytes{0x61, 0x00, 0x03, 0x00, 0x4B, 0xFA, 0x7F}));
  EXPECT_EQ(gainRequest(0, -128), (bytes{0x61, 0x00, 0x03, 0x00, 0x4B, 0x00, 0x80}));

  bytes reply = {0x61, 0x00, 0x07, 0x00, 0x30, 'A', 0, 'B', 'C', 0, 0};
  EXPECT_EQ(firstField(reply), 0x30);
  // The explicit length 4 is needed: built from the literal alone, the expected string would end
  // at the inner zero, after "A".
  EXPECT_EQ(replyText(reply), std::string("A\0BC", 4));  // inner zero kept, trailing ones not
  // No first field to return: here the packet has an empty body, and below it is not a control
  // packet (type 0x00).
  EXPECT_EQ(firstField(bytes{0x61, 0x00, 0x00, 0x00}), -1);
  EXPECT_EQ(firstField(bytes{0x61, 0x00, 0x01, 0x01, 0x30}), -1);
}

// The first packet takes 5 bytes and the second, whose length is 0, just its 4-byte header. The
// last two bytes are too few for a header, so `rest` is 5 + 4 = 9, the offset where splitting
// stopped.
TEST(Frames, SplitPacketsStopsAtTheFirstBytesThatAreNoWholePacket) {
  bytes d = {0x61, 0x00, 0x01, 0x00, 0x30, 0x61, 0x00, 0x00, 0x00, 0x61, 0x00};
  size_t rest = 0;
  auto packets = splitPackets(d, rest);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1], (bytes{0x61, 0x00, 0x00, 0x00}));
  EXPECT_EQ(rest, 9u);
}

// --- Command line -----------------------------------------------------------------------------

TEST(Options, ParsesCommandsAndOptionsInAnyOrder) {
  clientOptions o;
  // Mixes both spellings, "--name value" and "--name=value", with the command and files in
  // between; the files must keep their relative order, input before output.
  ASSERT_FALSE(parseClientArgs({"encode", "--port", "2462", "in.wav", "--host=::1", "out.bin",
                                "--window=4", "--timeout", "500"},
                               o));
  EXPECT_EQ(o.command, "encode");
  EXPECT_EQ(o.files, (std::vector<std::string>{"in.wav", "out.bin"}));
  EXPECT_EQ(o.port, 2462);
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.window, 4u);
  EXPECT_EQ(o.timeout, 500ms);

  clientOptions r;
  // Blanks between the bytes are accepted, as long as 24 hexadecimal digits remain.
  ASSERT_FALSE(parseClientArgs({"--rate", "01 30 07 63 40 00 00 00 00 00 00 48", "info"}, r));
  ASSERT_TRUE(r.rate);
  EXPECT_EQ((*r.rate)[3], 0x63);

  clientOptions d;
  // After "--" words that begin with a dash are file names, not options.
  ASSERT_FALSE(parseClientArgs({"decode", "--", "-in", "-out"}, d));
  EXPECT_EQ(d.files, (std::vector<std::string>{"-in", "-out"}));

  clientOptions h;
  // Help is accepted without a command, which would otherwise be an error.
  ASSERT_FALSE(parseClientArgs({"--help"}, h));
  EXPECT_TRUE(h.help);

  clientOptions s;
  ASSERT_FALSE(parseClientArgs({"info", "--source", "127.0.0.2"}, s));
  EXPECT_EQ(s.source, "127.0.0.2");
  EXPECT_FALSE(s.gain);
}

// A gain's two values follow the option, either may be negative, and the command may stand
// after them.
TEST(Options, GainTakesTwoSignedDecibelValues) {
  // Covers what could confuse the parser: a value that looks like an option ("-6"), an explicit
  // plus sign, and the form with "=", where the first value is attached and the second is still
  // the next argument.
  const struct {
    std::vector<std::string> args;
    int in, out;
  } rows[] = {
      {{"info", "--gain", "6", "0"}, 6, 0},
      {{"--gain", "-6", "+3", "info"}, -6, 3},
      {{"info", "--gain=-128", "127"}, -128, 127},
      {{"--gain", "0", "-1", "info", "--port", "2461"}, 0, -1},
  };
  for (const auto& r : rows) {
    clientOptions o;
    auto err = parseClientArgs(r.args, o);
    ASSERT_FALSE(err) << err->text;
    ASSERT_TRUE(o.gain);
    EXPECT_EQ(o.gain->in, r.in);
    EXPECT_EQ(o.gain->out, r.out);
    // The gain values must not be taken for the command or its files, wherever they stand.
    EXPECT_EQ(o.command, "info");
  }
}

TEST(Options, RejectsMistakesWithAPlainWord) {
  struct row {
    std::vector<std::string> args;
    const char* text;
  };
  // Numeric options are tried just outside their limits, such as 0 and 65536 for a port. "6dB" and
  // "-" check that the whole word must be a number, and the error quotes both gains even if one of
  // them is good.
  const row rows[] = {
      {{}, "no command given"},
      {{"play"}, "unknown command \"play\""},
      {{"info", "x"}, "info takes no file"},
      {{"encode", "in.wav"}, "encode needs two files: input and output"},
      {{"info", "--port", "0"}, "--port needs a port number from 1 to 65535, not \"0\""},
      {{"info", "--port", "65536"}, "--port needs a port number from 1 to 65535, not \"65536\""},
      {{"info", "--port=-1"}, "--port needs a port number from 1 to 65535, not \"-1\""},
      {{"info", "--window", "65"}, "--window needs a number from 1 to 64, not \"65\""},
      {{"info", "--timeout", "0"}, "--timeout needs milliseconds from 1 to 600000, not \"0\""},
      {{"info", "--rate", "0130"}, "--rate needs 12 bytes as 24 hexadecimal digits"},
      {{"info", "--port"}, "option --port needs a value"},
      {{"info", "--verbose"}, "unknown option --verbose"},
      {{"info", "--gain", "6"}, "option --gain needs two values: IN OUT"},
      {{"info", "--gain"}, "option --gain needs a value"},
      {{"info", "--gain", "128", "0"},
       "--gain needs two gains in dB from -128 to 127, not \"128\" \"0\""},
      {{"info", "--gain", "0", "-129"},
       "--gain needs two gains in dB from -128 to 127, not \"0\" \"-129\""},
      {{"info", "--gain", "6dB", "0"},
       "--gain needs two gains in dB from -128 to 127, not \"6dB\" \"0\""},
      {{"info", "--gain", "-", "0"},
       "--gain needs two gains in dB from -128 to 127, not \"-\" \"0\""},
      {{"info", "--source="}, "--source needs a local IP address"},
  };
  for (const auto& r : rows) {
    clientOptions o;
    auto err = parseClientArgs(r.args, o);
    ASSERT_TRUE(err) << r.text;
    EXPECT_EQ(err->text, r.text);
  }
}

TEST(Progress, TextCountsFramesAndPercent) {
  EXPECT_EQ(progressText("encode", 1200, 3000), "encode: 1200/3000 frames (40%)");
  // Zero of zero counts as complete; the percentage must not divide by the total then.
  EXPECT_EQ(progressText("decode", 0, 0), "decode: 0/0 frames (100%)");
}

// --- The exchange with a channel server --------------------------------------------------------

// A loopback UDP socket that plays the daemon's channel port, on a thread of its own.
class fakeChannel {
 public:
  // The address is zeroed, so bind() gets port 0 and the kernel picks a free one, which
  // getsockname() reads back. The socket is bound before the constructor returns, so datagrams
  // sent before serve() starts its thread wait in the socket's buffer. EXPECT is used because
  // ASSERT returns from the function, which a constructor does not allow.
  fakeChannel() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Makes recvfrom() return after 100 ms without a datagram. The loop in serve() needs this to
    // notice `stop_`, and to answer held datagrams once the hold is over even if no new one
    // arrives.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The order matters: the thread is told to stop, then joined, and the socket is closed last, so
  // the thread does not read from a closed descriptor. The thread may not exist, when a test never
  // called serve(). Stopping can take one receive timeout, about 100 ms.
  ~fakeChannel() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  // Answers every datagram with `answer(datagram)` (nothing when empty), after holding the
  // first ones back until `holdFor` has passed, so a test can see how many the client sends
  // ahead of any answer.
  template <typename F>
  void serve(F answer, std::chrono::milliseconds holdFor = 0ms) {
    // `answer` is copied into the thread because serve() returns while the thread goes on using
    // it.
    thread_ = std::thread([this, answer, holdFor] {
      // The hold runs from the start of the thread, not from the first datagram.
      auto release = std::chrono::steady_clock::now() + holdFor;
      std::vector<std::pair<bytes, sockaddr_storage>> held;
      while (!stop_) {
        uint8_t buf[1024];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        // A timeout gives -1 and adds nothing, but the loop still goes on to the release check
        // below.
        if (n > 0) {
          ++received_;
          // The cast holds because the socket is AF_INET, so senders have IPv4 addresses. Stored
          // before the answer is sent, so a client that has its answer can rely on lastSender().
          lastSender_ = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
          held.emplace_back(bytes(buf, buf + n), from);
        }
        // While holding, datagrams pile up and the largest pile is recorded. With no hold this
        // branch is not taken, `maxHeld_` stays 0 and each datagram is answered as it comes.
        if (std::chrono::steady_clock::now() < release) {
          maxHeld_ = std::max(maxHeld_.load(), held.size());
          continue;
        }
        // Answered in order of arrival, each to its own sender.
        for (auto& [d, to] : held) {
          bytes out = answer(d);
          if (!out.empty()) {
            sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
          }
        }
        // Without this the same datagrams would be answered again on the next turn.
        held.clear();
      }
    });
  }
  size_t maxHeld() const { return maxHeld_; }
  // The IPv4 address the last datagram came from, in network order.
  uint32_t lastSender() const { return lastSender_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  // This and the members below are atomic because the test's thread and the serving thread share
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::atomic<size_t> maxHeld_{0};
  std::atomic<uint32_t> lastSender_{0};
};

// The "chip" of the fake: a channel packet that carries the first sample's low byte.
bytes channelFor(const bytes& speech) {
  // Byte 7 of a speech packet is the low byte of its first sample, after 4 header bytes, the
  // field, the count and the high byte. It comes back as byte 6 of the reply, so a test can match
  // a reply to its request. `uint8_t{0}` keeps the expression a byte; a plain 0 would make it an
  // int, which the braces reject as narrowing.
  return {0x61, 0x00, 0x03, 0x01, 0x01, 0x08, speech.size() > 7 ? speech[7] : uint8_t{0}};
}

// Frame i has i as its first sample and silence after it, which makes frames distinguishable
// through channelFor() up to 256 of them.
std::vector<bytes> speechFrames(size_t n) {
  std::vector<bytes> frames;
  for (size_t i = 0; i < n; ++i) {
    int16_t s = static_cast<int16_t>(i);
    frames.push_back(speechPacket(std::span<const int16_t>(&s, 1)));
  }
  return frames;
}

TEST(Exchange, KeepsAtMostTheWindowInFlightAndCollectsAnswersInOrder) {
  fakeChannel chip;
  // The hold must be shorter than the exchange's timeout of 2000 ms, or the client would give up
  // before the first answer. It is also long enough for the client to send all it will send
  // unanswered.
  chip.serve([](const bytes& d) { return channelFor(d); }, 500ms);
  channelSession session;
  ASSERT_FALSE(session.open("127.0.0.1", chip.port()));
  auto requests = speechFrames(40);
  std::vector<bytes> replies;
  exchangeOptions o;
  o.window = 5;
  o.timeout = 2000ms;
  auto err = exchange(session, requests, 0x01, o, replies);
  ASSERT_FALSE(err) << err->text;
  // Exactly 5: more would break the window, fewer would mean the client does not use all of it.
  EXPECT_EQ(chip.maxHeld(), 5u);
  ASSERT_EQ(replies.size(), 40u);
  // Request i carried i, so this fails on a lost, repeated or swapped answer.
  for (size_t i = 0; i < replies.size(); ++i) ASSERT_EQ(replies[i][6], i) << i;
}

TEST(Exchange, SkipsPacketsOfOtherTypes) {
  fakeChannel chip;
  chip.serve([](const bytes& d) {
    bytes both = {0x61, 0x00, 0x02, 0x00, 0x31, 0x00};  // a stray control reply first
    bytes c = channelFor(d);
    both.insert(both.end(), c.begin(), c.end());
    // Both packets go out in one datagram, so the client must skip the first and still read the
    // rest.
    return both;
  });
  channelSession session;
  ASSERT_FALSE(session.open("127.0.0.1", chip.port()));
  std::vector<bytes> replies;
  ASSERT_FALSE(exchange(session, speechFrames(3), 0x01, {}, replies));
  EXPECT_EQ(replies.size(), 3u);
}

TEST(Exchange, ChipThatStopsAnsweringIsAnErrorSayingHowFarItGot) {
  fakeChannel chip;
  std::atomic<int> answered{0};
  // The first two datagrams are answered; from the third on the answer is empty, which serve()
  // does not send, so the client sees silence.
  chip.serve([&answered](const bytes& d) { return ++answered <= 2 ? channelFor(d) : bytes{}; });
  channelSession session;
  ASSERT_FALSE(session.open("127.0.0.1", chip.port()));
  std::vector<bytes> replies;
  exchangeOptions o;
  o.timeout = 300ms;
  auto err = exchange(session, speechFrames(10), 0x01, o, replies);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "the chip answered 2 of 10 frames, then nothing for 300 ms");
}

TEST(Exchange, PortWithoutDaemonIsReportedAsSuch) {
  uint16_t port;
  {
    // serve() is never called on it, so leaving the block just closes the socket.
    fakeChannel gone;  // a port that was free a moment ago and is closed now
    port = gone.port();
  }
  channelSession session;
  // Opening succeeds although nobody listens, since UDP has no handshake; the refusal shows once a
  // request has been sent.
  ASSERT_FALSE(session.open("127.0.0.1", port));
  bytes reply;
  // The error must be the refusal rather than "no answer within 2000 ms", which is what a silent
  // daemon would give.
  auto err = ask(session, productIdRequest(), 0x30, 2000ms, reply);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "nothing answers on udp 127.0.0.1 port " + std::to_string(port) +
                           " (connection refused): is duskvale running with this port configured?");
}

// What the daemon's allow list sees is the address the socket was bound to; a source the host
// cannot be reached from is refused before anything is sent.
TEST(Exchange, SourceIsTheAddressTheChannelSeesAndIsCheckedFirst) {
  fakeChannel chip;
  // Answers with the field 0x4B, the one ask() is told to wait for below.
  chip.serve([](const bytes&) { return bytes{0x61, 0x00, 0x02, 0x00, 0x4B, 0x00}; });
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    channelSession session;
    ASSERT_FALSE(session.open("127.0.0.1", chip.port(), source));
    bytes reply;
    ASSERT_FALSE(ask(session, gainRequest(0, 0), 0x4B, 2000ms, reply));
    // inet_pton() gives network order, the same as lastSender(), so the two compare without
    // conversion.
    in_addr expected{};
    inet_pton(AF_INET, source, &expected);
    EXPECT_EQ(chip.lastSender(), expected.s_addr) << source;
  }
  const struct {
    const char* source;
    const char* text;
  } rows[] = {
      {"localhost", "--source localhost is not an IP address"},
      {"127.0.0.010", "--source 127.0.0.010 is not an IP address"},
      {"::1", "cannot send from ::1 to 127.0.0.1: 127.0.0.1 has no address of the same family"},
      {"192.0.2.1", "cannot send from 192.0.2.1: cannot assign requested address"},
  };
  for (const auto& r : rows) {
    channelSession session;
    auto err = session.open("127.0.0.1", chip.port(), r.source);
    ASSERT_TRUE(err) << r.source;
    EXPECT_EQ(err->text, r.text);
  }
}

TEST(Exchange, AskWaitsForTheReplyWithTheField) {
  fakeChannel chip;
  chip.serve([](const bytes&) {
    return bytes{0x61, 0x00, 0x01, 0x00, 0x42,                       // consumed kinds first
                 0x61, 0x00, 0x04, 0x00, 0x30, 'A', 'B', 0x00};
  });
  channelSession session;
  ASSERT_FALSE(session.open("127.0.0.1", chip.port()));
  bytes reply;
  auto err = ask(session, productIdRequest(), 0x30, 2000ms, reply);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(replyText(reply), "AB");
  // The fake sends the same two packets again, with the fields 0x42 and 0x30. Neither is 0x31, so
  // ask() passes over both and runs into its timeout.
  auto none = ask(session, versionRequest(), 0x31, 200ms, reply);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text, "no answer within 200 ms");
}

// Which daemon `status` asks: the one named, the plain service's, or the one instance there is.
TEST(Status, TheSocketIsTheNamedDaemonsThePlainServicesOrTheOneInstances) {
  // A temporary directory takes the place of the run directory, so daemons on the machine do not
  // affect the result.
  testing::tempDir run;
  // An ordinary empty file is enough, because the lookup goes by the path and does not connect. A
  // failing ASSERT in here ends just the lambda, not the test.
  auto mkSocketFile = [&](const std::string& sub) {
    ASSERT_EQ(mkdir((run.path() + "/" + sub).c_str(), 0755), 0);
    run.write(sub + "/query.sock", "");
  };
  // Turns path and failure into one string, so that both kinds of result can be compared the same
  // way.
  auto pathFor = [&](const std::string& socket, const std::string& name) -> std::string {
    std::string path;
    if (failure f = querySocketPath(socket, name, run.path(), path)) return "error: " + f->text;
    return path;
  };
  // An explicit socket wins over a name, and neither path has to exist.
  EXPECT_EQ(pathFor("/tmp/x.sock", "A"), "/tmp/x.sock");
  EXPECT_EQ(pathFor("", "A"), run.path() + "/duskvale-A/query.sock");
  // Nothing runs: the plain service's, whose absence the connection will name.
  EXPECT_EQ(pathFor("", ""), run.path() + "/duskvale/query.sock");
  // From here each step adds to the directory the one before left, so the order counts: one
  // instance is chosen by itself, a second makes the choice ambiguous, and the plain service
  // settles it again.
  mkSocketFile("duskvale-B");
  EXPECT_EQ(pathFor("", ""), run.path() + "/duskvale-B/query.sock");
  mkSocketFile("duskvale-A");
  // B was made first, yet the names are listed as A, B.
  EXPECT_EQ(pathFor("", ""), "error: several daemons run here (A, B): name one, as in "
                             "duskvale-client status A");
  mkSocketFile("duskvale");
  EXPECT_EQ(pathFor("", ""), run.path() + "/duskvale/query.sock");
}

TEST(Status, TakesAtMostTheDaemonsName) {
  clientOptions o;
  EXPECT_FALSE(parseClientArgs({"status"}, o));
  EXPECT_FALSE(parseClientArgs({"status", "A", "--socket", "/run/x.sock"}, o));
  EXPECT_EQ(o.files, std::vector<std::string>{"A"});
  EXPECT_EQ(o.socket, "/run/x.sock");
  clientOptions two;
  // `two` is a fresh object, so the names kept in `o` do not count towards the limit.
  const failure f = parseClientArgs({"status", "A", "B"}, two);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "status takes at most one name: the daemon's");
}

}  // namespace
}  // namespace duskvale::client
