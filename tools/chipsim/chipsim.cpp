/*
 * Answers packets the way a vocoder chip would and turns the command line into the options that
 * shape it. Packets enter at chip::answer, which first applies deafness, then passes control
 * packets to answerControl and data packets to encode or decode; a single-channel chip's data
 * packets take a detour through answerSingle, which adds and strips the channel field. Control
 * fields leave their mark in selected_, frameBits_ and packetMode_, and later data packets are
 * handled by that state, so the order of packets matters. Replies are appended to the caller's
 * vector, and nothing here does any I/O.
 */
#include "tools/chipsim/chipsim.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

namespace duskvale::chipsim {

namespace {

// Value bytes after each control field code, from the protocol's own table; -1 for a code it
// does not know, behind which the chip cannot tell fields from values.
int valueLength(uint8_t code) {
  // Folding the empty optional into -1 keeps an unknown code distinct from a known code that
  // carries no value, which gives 0.
  const std::optional<size_t> n = fieldValueLength(code);
  return n ? static_cast<int>(*n) : -1;
}

// A reply never grows past what the daemon's reassembler can take.
constexpr size_t kMaxReplyBody = kMaxReassembledPacket - kHeaderSize;

constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusRefused = 0x01;

// Layouts of the chip's data packets.
constexpr size_t kSpeechPacketSize = kDeviceSpeechPacketSize;  // ch, 00, A0, 160 samples
constexpr uint8_t kSpeechField = 0x00;
constexpr uint8_t kSampleCount = 0xA0;  // 160
constexpr uint8_t kChannelField = 0x01;  // ch, 01, bit count, the frame's bytes
// The 4 header bytes plus channel, field code and count byte: 4 + 3 = 7. Speech and channel data
// share this offset, so encode and decode both use it.
constexpr size_t kDataOffset = 7;

// One step of a level byte in sample units. The largest byte, 255, stands for 255 * 128 = 32640,
// which still fits a 16-bit sample with either sign.
constexpr int kLevelUnit = 128;

// Shared by holdsReset and answerControl, so that both mean the same codes by a reset.
bool isReset(uint8_t code) { return code == kFieldReset || code == kFieldPacketMode; }

// Whether the control packet `p` holds a reset field, walking its fields as the chip does.
bool holdsReset(std::span<const uint8_t> p) {
  // Steps over each field's value, so a value byte that happens to be 0x33 or 0x34 is not taken
  // for a reset. A field cut short pushes `i` past the end and simply ends the loop.
  for (size_t i = kHeaderSize; i < p.size();) {
    if (isReset(p[i])) return true;
    const int len = valueLength(p[i]);
    // Past an unknown code the field boundaries are lost, so a reset behind one does not count.
    if (len < 0) return false;
    i += 1 + static_cast<size_t>(len);
  }
  return false;
}

// `body` is the number of bytes the caller appends after this header; the 4 header bytes are not
// part of it. It is stored high byte first: 323 becomes 01 43. The caller must append exactly that
// many bytes, or the length field and the packet disagree.
void putHeader(std::vector<uint8_t>& out, size_t body, uint8_t type) {
  out.push_back(kStartByte);
  out.push_back(static_cast<uint8_t>(body >> 8));
  out.push_back(static_cast<uint8_t>(body));
  out.push_back(type);
}

// Takes a decimal number that fills the whole text; `out` is written only on success.
bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a leftover value from an
  // earlier call would look like a failure.
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // `end == text` catches text without digits, the empty string included, and `*end` catches a
  // tail such as the "x" of "12x".
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

}  // namespace

// The text is one literal, so the product ID, the version text, the 64-character limit and the
// frame table are written out in it, not taken from the constants; a change to those has to be
// repeated here. A closing parenthesis directly followed by a double quote inside the text would
// end the literal.
const char* helpText() {
  return R"(Usage: duskvale-chipsim [options]

Stands in for a three-channel vocoder chip on a serial port. Opens a pseudo-terminal pair,
prints the terminal's path (for the daemon's SERIAL.comport) as the first line on standard
output, and answers the packets written to it like the chip.

Options:
  --link PATH          keep a symbolic link PATH to the terminal; it is replaced if it exists
                       and removed when the simulator ends on SIGINT or SIGTERM
  --echo               return data packets unchanged instead of coding them
  --single-channel     play a single-channel chip instead, as each host of the daemon takes its
                       port for: data packets in host framing (no channel field), 0x40 its only
                       channel field, 0x41 and 0x42 codes it does not know, product ID
                       "AMBE3000F"; otherwise it answers as the three-channel chip does on
                       channel 0x40
  --baud N             run the line as an 8N1 line at N baud (10 bits per byte) both ways, e.g.
                       --baud 921600. Receiving, the simulator takes no byte from the terminal
                       before the line would have carried it, reading a few bytes at a time,
                       so the writer's writes back up and block as on a real port once the
                       terminal's own buffer (16 to 20 KB) is full; a packet is heard, and
                       answered, when its last byte is in. Sending, an answer leaves when its
                       last byte would have left the line. Receiving and sending run at once,
                       as on a real line. By default neither way is paced: whatever is written
                       is read at once and answered at once.
  --codec-delay-us N   spend N more microseconds on each data frame before answering it; the
                       frames are worked on one after another, while receiving goes on
  --adapter MS         put a USB serial adapter of the common kind between the chip and the
                       terminal, its latency timer at MS ms (1 to 255; current kernels leave
                       16): the chip's bytes reach the terminal in USB packets of at most 62
                       bytes, each leaving once 62 have gathered or once the timer has run out
                       since the last one, and only on the USB bus's 1 ms frames; towards the
                       chip the adapter's 256-byte transmit buffer takes the daemon's bytes
                       that far ahead of the line (with --baud), out of sight of its output
                       queue. The command "low-latency on" (see --control) is the driver
                       honouring a request for low latency: the timer becomes 1 ms, until
                       "low-latency off" or until the device is unplugged ("gone")
  --version TEXT       answer the version request with TEXT (1 to 64 printable ASCII
                       characters) instead of the one below, to tell simulators apart
  -h, --help           print this text and exit

Failing like a chip (each failure happens once; a count of packets counts every packet the
chip hears, of any type, answered or not):
  --deaf-after N       after hearing N packets (0: from the start) the chip goes deaf: it goes
                       on reading the line but drops every packet and answers nothing
  --deaf-until MODE    what ends that: "reset" (the default): a control packet that holds a
                       reset field 0x33 or 0x34; it is answered as below. "reopen": the port's
                       user closing the port (the simulator lets go of its own descriptor of
                       the terminal while deaf, so the close shows as a hang-up; the port must
                       stay closed for a moment, a millisecond is plenty). "never": deaf for good
  --unasked-ready-after N
                       after hearing N packets (N >= 1) the chip resets itself: it sends the
                       ready packet 61 00 01 00 39 unasked and leaves packet mode
  --deaf-first-ms N    deaf for the first N ms after the simulator starts: a packet whose last
                       byte is in before then is dropped
  --no-product-id      the chip never answers a product-ID request: the field 0x30 is left out
                       of the reply (a packet of that field alone gets none); it answers
                       everything else as usual, for good
  Signal SIGUSR1 makes the chip reset itself unasked at once, as --unasked-ready-after does.

Faults on command or on a schedule:
  --control PATH       read commands from the FIFO at PATH (made when missing, and then removed
                       when the simulator ends), one a line, each acted on as it comes and
                       answered with the same line on standard output once it took effect:
                         deaf-until-reset   deaf now, until a control packet with a reset
                                            field (as --deaf-until reset)
                         deaf-until-reopen  deaf now, until the port's user closes the port
                         restart            the chip resets itself unasked (as SIGUSR1)
                         wedge              the line stops taking bytes, as a wedged USB
                                            adapter: nothing more is read from the terminal,
                                            so the writer's writes back up and block. When the
                                            port's user closes the port, what was queued is
                                            thrown away and the next opener finds the line
                                            working (answers already owed still go out)
                         low-latency on     (--adapter) the adapter's driver was asked for
                                            low latency: its timer is 1 ms from now on
                         low-latency off    the request was withdrawn: the timer of --adapter
                         gone MS            the device is unplugged for MS milliseconds: the
                                            terminal is closed (the port's user sees a hang-up
                                            and input/output errors) and the --link link
                                            removed; then a new terminal (a new path) comes
                                            with a fresh chip, the link points at it again and
                                            "back PATH" is printed. Answers owed are lost
                       e.g. echo wedge > PATH. An unknown command is named on standard error.
                       When the port's user closes the port and that ends a fault (deaf until
                       reopened, wedged), "port closed" is printed once the simulator has
                       thrown away what was queued: bytes written after a reopen that comes
                       sooner may be thrown away with them.
  --fault-every MIN-MAX
                       bring on the faults above in turn, one every MIN to MAX seconds (chosen
                       at random, evenly): deaf-until-reset, deaf-until-reopen, restart, wedge,
                       gone 5000, and round again; each is printed as it begins, as a command is
                       answered

Control packets (type 0x00): every field is answered, in order, in ONE reply packet with its
field code and a status byte, 0x00 unless said otherwise. Channel fields 0x40-0x42 carry no
value and are echoed as the code alone, so a reply to a packet that opens with a channel field
opens with it too; a channel field selects the channel that the fields after it apply to, in
that packet and in later ones, until another channel field comes (0x40 at the start and after
a reset). The product-ID request 0x30 is answered with 0x30 "AMBE3003F" 0x00, the version
request 0x31 with 0x31 "V120.E100.XXXX.C106.G514.R009.B0010411.C0020208" 0x00 (or the text
of --version). Value
lengths: 0x05:2, 0x06:2, 0x09:1, 0x0A:12, 0x0B:1, 0x16:2, 0x2F:1, 0x32:1, 0x33:0, 0x34:6,
0x3F:1, 0x4B:2. An unknown code is answered with the code and 0x00, and the rest of the
packet is not looked at. A control packet without fields gets no answer.

Resets: the chip starts configured, in packet mode with every channel at 72-bit frames. A
field 0x33 (reset) or 0x34 (reset with configuration; its 6 value bytes are not examined)
makes the chip start over: the answers to the fields before it are lost, the fields after it
are not read, and the reply is the ready packet 61 00 01 00 39 alone. Every channel goes back
to 72-bit frames and channel 0x40 is selected. After 0x34 the chip is in packet mode; after
0x33 it is not, and it answers no data packet (it still answers control packets) until a 0x34
comes. The daemon's packet-mode command 61 00 07 00 34 05 00 00 07 00 00 is such a 0x34.

Rates, per channel, set by a field that follows the channel's field (or, without one, for the
selected channel), e.g. in the daemon's channel initialisation packet:
  0x0A, rate parameters: the last of their 12 bytes is the frame's bit count: 0x31 49 bits
       (2450 bps, e.g. 04 31 07 54 00 00 00 00 00 00 70 31), 0x48 72 bits (3600 bps, e.g. the
       default 01 30 07 63 40 00 00 00 00 00 00 48 or 04 31 07 54 24 00 00 00 00 00 6F 48),
       0x58 88 bits (4400 bps, e.g. 04 58 09 86 00 00 00 00 00 00 44 58), 0x90 144 bits (7200
       bps, e.g. 00 58 08 87 30 00 00 00 00 00 44 90).
  0x09, rate index: 33 (0x21) 72 bits, 34 (0x22) 49 bits.
Any other value, or a field cut short by the packet's end, is answered with status 0x01 and
leaves the channel's rate as it was.

Data packets, on the channel they name, answered only in packet mode:
  speech (type 0x02, 327 bytes): channel, 0x00, 0xA0, 160 big-endian samples; answered with
  channel data (type 0x01): channel, 0x01, bit count, the frame's bytes, at the channel's rate:
    bits  bit count  frame bytes  packet bytes  segments
     49     0x31         7            14        5 of 32 samples
     72     0x48         9            16        8 of 20 samples
     88     0x58        11            18       10 of 16 samples
    144     0x90        18            25       16 of 10 samples
  and the other way: a channel data packet of any of these four sizes, whatever the channel's
  rate, is answered with speech.
The stand-in codec: a frame holds, for each of its segments, the segment's RMS level / 128
(rounded, at most 255), then the number of sign changes in the 160 samples (at most 255),
then zero bytes up to its size (one at 49 and at 144 bits). Decoding gives each segment a
square wave of that RMS level whose sign flips every 160 / changes samples (a constant level
with no changes), so decoded speech encodes again to the same level bytes. With --echo every
data packet is returned as it came. Data packets in other layouts are dropped.
)";
}

namespace {

// "MIN-MAX" with 1 <= MIN <= MAX, or one number for both.
bool parseRange(const std::string& text, long& min, long& max) {
  // "5-10" splits into "5" and "10"; "7" has no dash, so substr takes the whole text and both ends
  // become 7. A leading dash leaves `low` empty, which parseCount refuses.
  const size_t dash = text.find('-');
  const std::string low = text.substr(0, dash);
  const std::string high = dash == std::string::npos ? low : text.substr(dash + 1);
  return parseCount(low.c_str(), min) && parseCount(high.c_str(), max) && min >= 1 && min <= max;
}

// Matches the whole word, case included; `out` keeps its value when nothing matches.
bool parseDeafEnd(const std::string& text, deafEnd& out) {
  if (text == "reset") out = deafEnd::reset;
  else if (text == "reopen") out = deafEnd::reopen;
  else if (text == "never") out = deafEnd::never;
  else return false;
  return true;
}

// Reads the value of option `arg`; false when it is not a value that option takes.
bool parseValue(const std::string& arg, const char* v, options& out) {
  // Values are stored before they are checked, so after a false return `out` may hold the rejected
  // value. That is why parseArgs gives up at the first failure.
  if (arg == "--link") {
    out.link = v;
    return !out.link.empty();
  }
  if (arg == "--baud") return parseCount(v, out.baud) && out.baud > 0;
  if (arg == "--codec-delay-us") return parseCount(v, out.codecDelayUs);
  if (arg == "--adapter") {
    return parseCount(v, out.adapterTimerMs) && out.adapterTimerMs >= 1 && out.adapterTimerMs <= 255;
  }
  if (arg == "--control") {
    out.control = v;
    return !out.control.empty();
  }
  if (arg == "--version") {
    out.version = v;
    // A byte above 0x7F fails whether char is signed or not: as a negative number it is below
    // 0x20, as a positive one it is not below 0x7F.
    return !out.version.empty() && out.version.size() <= kMaxVersionText &&
           std::all_of(out.version.begin(), out.version.end(),
                       [](char c) { return c >= 0x20 && c < 0x7F; });
  }
  if (arg == "--fault-every") return parseRange(v, out.faultEveryMinS, out.faultEveryMaxS);
  if (arg == "--deaf-after") return parseCount(v, out.faults.deafAfter);
  if (arg == "--deaf-until") return parseDeafEnd(v, out.faults.deafUntil);
  if (arg == "--unasked-ready-after") {
    return parseCount(v, out.faults.unaskedReadyAfter) && out.faults.unaskedReadyAfter > 0;
  }
  // Reached by elimination: any name listed in kValued without a branch above would end up setting
  // deafFirstMs.
  return parseCount(v, out.faults.deafFirstMs);  // --deaf-first-ms
}

}  // namespace

// Reads the arguments from left to right, and a repeated option that takes a value overwrites the
// earlier one. On failure `out` keeps what was read before the bad argument.
bool parseArgs(int argc, char** argv, options& out, std::string& err) {
  // Options that take a value. Each name here needs its branch in parseValue; flags without a
  // value are handled in the loop before this list is consulted.
  static const char* const kValued[] = {"--link",          "--baud",       "--codec-delay-us",
                                        "--adapter",
                                        "--deaf-after",    "--deaf-until", "--unasked-ready-after",
                                        "--deaf-first-ms", "--control",    "--fault-every",
                                        "--version"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      // Does not end the parsing, so a bad option after --help still makes the whole command line
      // fail.
      out.help = true;
      continue;
    }
    if (arg == "--echo") {
      out.echo = true;
      continue;
    }
    if (arg == "--single-channel") {
      out.single = true;
      continue;
    }
    if (arg == "--no-product-id") {
      out.faults.noProductId = true;
      continue;
    }
    // `arg` is a std::string, so find compares the text of the names, not their addresses.
    if (std::find(std::begin(kValued), std::end(kValued), arg) == std::end(kValued)) {
      err = "unknown option " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      err = arg + " needs a value";
      return false;
    }
    // Moves `i` on to the value so that the loop does not read it as an option. The next argument
    // is taken whatever it looks like, even when it starts with dashes.
    const char* v = argv[++i];
    if (!parseValue(arg, v, out)) {
      err = "bad value for " + arg + ": \"" + v + "\"";
      return false;
    }
  }
  return true;
}

// The result points into the constant table kFrameFormats, so it stays valid for the whole run and
// is not to be freed.
const frameFormat* formatForBits(unsigned bits) {
  for (const frameFormat& f : kFrameFormats) {
    if (f.bits == bits) return &f;
  }
  return nullptr;
}

unsigned frameBitsForRateParams(std::span<const uint8_t, kRateParamsSize> params) {
  // Only the last byte decides; the eleven before it are not examined. 0x58 is 88 and gives 88-bit
  // frames, while 0x50 is 80, which no format has, and gives 0.
  const unsigned bits = params[kRateParamsSize - 1];
  return formatForBits(bits) ? bits : 0;
}

unsigned frameBitsForRateIndex(uint8_t index) {
  switch (index) {
    case 33: return 72;
    case 34: return 49;
    default: return 0;
  }
}

std::vector<uint8_t> encodeFrame(std::span<const int16_t, kFrameSamples> samples,
                                 const frameFormat& format) {
  // Starting from zeros provides the filler bytes. Every format has more bytes than segments, so
  // the sign-change count written at index format.segments stays inside the frame.
  std::vector<uint8_t> frame(format.bytes, 0);
  // Divides without remainder for every format in the table (160 / 5 = 32, 160 / 16 = 10), so the
  // segments cover all samples. A new format needs a segment count that divides 160 too.
  const size_t segmentSamples = kFrameSamples / format.segments;
  for (size_t seg = 0; seg < format.segments; ++seg) {
    // 64 bits are needed: 32 samples of -32768 add up to 32 * 2^30 = 2^35.
    int64_t sum = 0;
    for (size_t i = 0; i < segmentSamples; ++i) {
      int64_t s = samples[seg * segmentSamples + i];
      sum += s * s;
    }
    double rms = std::sqrt(static_cast<double>(sum) / static_cast<double>(segmentSamples));
    long level = std::lround(rms / kLevelUnit);
    // A segment filled with -32768 has level 32768 / 128 = 256, which would wrap to 0 in a byte
    // without the cap. A steady 1280 gives 10.
    frame[seg] = static_cast<uint8_t>(std::min(level, 255L));
  }
  int changes = 0;
  // Zero counts as positive, so silence has no sign changes and a step from -1 to 0 is one. 160
  // samples have at most 159 neighbouring pairs that differ, so the count fits its byte.
  for (size_t i = 1; i < kFrameSamples; ++i) changes += (samples[i] < 0) != (samples[i - 1] < 0);
  frame[format.segments] = static_cast<uint8_t>(std::min(changes, 255));
  return frame;
}

std::array<int16_t, kFrameSamples> decodeFrame(std::span<const uint8_t> frame,
                                               const frameFormat& format) {
  std::array<int16_t, kFrameSamples> samples{};
  const size_t segmentSamples = kFrameSamples / format.segments;
  // Reads one byte past the levels, so `frame` must be longer than format.segments; decode makes
  // sure by comparing the packet size with format->bytes.
  const size_t changes = frame[format.segments];
  // The count byte comes from the packet and can be as high as 255, where 160 / 255 is 0; the
  // lower bound of 1 keeps the division by halfPeriod below valid. With no changes the half period
  // spans the frame, so the sign never flips.
  const size_t halfPeriod = changes == 0 ? kFrameSamples : std::max<size_t>(1, kFrameSamples / changes);
  for (size_t n = 0; n < kFrameSamples; ++n) {
    int level = frame[n / segmentSamples] * kLevelUnit;  // at most 32640
    // With 4 changes halfPeriod is 40: samples 0 to 39 are positive, 40 to 79 negative, and so on.
    // Flipping the sign leaves the square unchanged, so a segment's RMS level does not depend on
    // where the flips fall.
    samples[n] = static_cast<int16_t>((n / halfPeriod) % 2 == 0 ? level : -level);
  }
  return samples;
}

// A deafAfter of 0 makes the chip deaf before it hears anything, and wentDeaf_ then starts true as
// well; otherwise the first packet heard after the chip recovers would set off the same spell
// again. wentDeaf_ is initialised from deaf_, so deaf_ must stay declared before it in the class.
chip::chip(bool echo, faultPlan faults, bool single)
    : echo_(echo),
      single_(single),
      faults_(faults),
      deaf_(faults.deafAfter == 0),
      wentDeaf_(deaf_) {}

// Gives answerControl the length it steps by. On a single-channel chip 0x41 and 0x42 become
// unknown codes here, so the rest of their packet is not read.
int chip::lengthOf(uint8_t code) const {
  if (isChannel(code) && !channelField(code)) return -1;  // a channel this chip does not have
  return valueLength(code);
}

bool chip::answer(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  // A packet shorter than its header has no type byte to read; it is neither counted nor answered.
  if (p.size() < kHeaderSize) return false;
  // This branch returns before heard_ is raised, so packets that arrive during deafness, including
  // the one that ends it, do not count towards the planned faults.
  if (deaf_) {
    // Deaf until a reset: the one thing still heard is a control packet that resets it.
    if (faults_.deafUntil == deafEnd::reset && typeByte(p.data()) == kTypeControl &&
        holdsReset(p)) {
      deaf_ = false;
      answerControl(p, out);
    }
    return false;
  }
  // Counted before the answer, so a planned fault is set off by the packet that brings the count
  // to its number.
  ++heard_;
  const bool frame = single_ ? answerSingle(p, out) : answerHeard(p, out);
  // A negative number means the fault is not planned. The comparison is "at least", so the flags
  // resetItself_ and wentDeaf_ are what keep a fault from repeating on every later packet.
  const auto reached = [&](long n) { return n >= 0 && heard_ >= static_cast<uint64_t>(n); };
  // Both faults come after the answer: with deafAfter at 3 the third packet is still answered and
  // the fourth is dropped. The unasked ready packet is therefore appended behind the reply to the
  // packet that set it off.
  if (!resetItself_ && faults_.unaskedReadyAfter > 0 && reached(faults_.unaskedReadyAfter)) {
    resetItself_ = true;
    resetUnasked(out);
  }
  if (!wentDeaf_ && reached(faults_.deafAfter)) {
    wentDeaf_ = true;
    deaf_ = true;
  }
  return frame;
}

// Uses the same reset as field 0x33, so the rates and the selected channel return to their
// defaults too. It does not look at deaf_ and sends the ready packet either way.
void chip::resetUnasked(std::vector<uint8_t>& out) { reset(false, out); }

void chip::portClosed() {
  // Deafness that ends with a reset, or not at all, outlasts the close.
  if (deafUntilClosed()) deaf_ = false;
}

// Replaces the end condition of the plan, which answer and deafUntilClosed both read. wentDeaf_ is
// left alone, so a spell planned by deafAfter that has not begun can still come.
void chip::goDeaf(deafEnd until) {
  deaf_ = true;
  faults_.deafUntil = until;
}

// Returns true only for an answered data packet; a control packet gives false even when it got a
// reply.
bool chip::answerHeard(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  const uint8_t type = typeByte(p.data());
  if (type == kTypeControl) {
    answerControl(p, out);
    return false;
  }
  // Packet mode matters for data only. Control packets have been dealt with above, which is what
  // lets a 0x34 field bring the chip back into packet mode.
  if ((type == kTypeSpeech || type == kTypeChannel) && packetMode_) {
    // The echo comes before any look at the layout, so in this mode even a data packet that encode
    // or decode would refuse is returned.
    if (echo_) {
      out.insert(out.end(), p.begin(), p.end());
      return true;
    }
    // Both append to `out` only after their checks have passed, so a refused packet leaves no
    // partial answer behind.
    if (type == kTypeSpeech ? encode(p, out) : decode(p, out)) return true;
  }
  ++dropped_;
  return false;
}

bool chip::answerSingle(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  const uint8_t type = typeByte(p.data());
  if (type != kTypeSpeech && type != kTypeChannel) return answerHeard(p, out);
  // The data packet as the three-channel chip takes it on channel 0x40, and its answer without
  // the channel field again: the one chip codes as the other does.
  std::vector<uint8_t> in(p.begin(), p.end());
  // One byte more than the packet's own body, for the channel field. A speech packet in host
  // framing has 326 bytes, so body is 326 - 4 + 1 = 323 and the packet grows to the 327 bytes that
  // encode expects.
  const size_t body = p.size() - kHeaderSize + 1;
  in[1] = static_cast<uint8_t>(body >> 8);
  in[2] = static_cast<uint8_t>(body);
  in.insert(in.begin() + kHeaderSize, kChannel0);
  // Built apart from `out`, which may already hold other bytes; the fixed positions 1 and 2 used
  // below must be those of this reply's header.
  std::vector<uint8_t> reply;
  const bool frame = answerHeard(in, reply);
  // A dropped packet leaves the reply empty and there is nothing to strip. Otherwise the length
  // goes down by the channel byte: a 16-byte answer with a 72-bit frame has 11 body bytes left and
  // goes out as 15.
  if (reply.size() > kHeaderSize) {  // one data packet
    const size_t back = reply.size() - kHeaderSize - 1;
    reply[1] = static_cast<uint8_t>(back >> 8);
    reply[2] = static_cast<uint8_t>(back);
    reply.erase(reply.begin() + kHeaderSize);
  }
  out.insert(out.end(), reply.begin(), reply.end());
  return frame;
}

// Collects the answers in `body` first, because the header needs their total length and a reset
// must be able to discard them.
void chip::answerControl(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  std::vector<uint8_t> body;
  for (size_t i = kHeaderSize; i < p.size();) {
    const uint8_t code = p[i];
    if (isReset(code)) {
      // The chip starts over: what it made of the fields before is lost, those after are
      // never read, and the ready packet is all it says.
      reset(code == kFieldPacketMode, out);
      return;
    }
    const int len = lengthOf(code);
    if (code == kFieldProductId && faults_.noProductId) {
      i += 1 + static_cast<size_t>(len);  // left unanswered; the rest still is
      continue;
    }
    // Clamped to the bytes that are left, so a field cut short yields a shorter span, which
    // takeField refuses for the rate fields. `i` is below p.size() here, so the subtraction cannot
    // wrap.
    const std::span<const uint8_t> value =
        p.subspan(i + 1, std::min<size_t>(len < 0 ? 0 : static_cast<size_t>(len), p.size() - i - 1));
    std::string text;
    if (code == kFieldProductId) text = single_ ? kSingleProductId : kProductId;
    if (code == kFieldVersion) text = version_;
    // A channel field is answered by its code alone, other fields by code, text if there is one,
    // and status. The product ID takes 1 + 9 + 1 = 11 bytes.
    size_t fieldSize = channelField(code) ? 1 : 2 + (text.empty() ? 0 : text.size());
    // Checked before the field is acted on: one whose answer does not fit changes neither the
    // selected channel nor a rate, and the answers collected so far still go out.
    if (body.size() + fieldSize > kMaxReplyBody) break;
    body.push_back(code);
    if (!text.empty()) body.insert(body.end(), text.begin(), text.end());
    if (channelField(code)) {
      // Kept in the object, not in this call, so the selection also holds for later control
      // packets.
      selected_ = code;
    } else {
      body.push_back(takeField(code, value));
    }
    if (len < 0) break;  // the chip cannot tell where the next field starts
    i += 1 + static_cast<size_t>(len);
  }
  // Happens when the packet had no fields, or when only product-ID requests came and they are left
  // unanswered.
  if (body.empty()) return;
  putHeader(out, body.size(), kTypeControl);
  out.insert(out.end(), body.begin(), body.end());
}

// A rate field with a value of the wrong length matches none of the branches, keeps `bits` at 0
// and is refused, just like a rate the chip does not code.
uint8_t chip::takeField(uint8_t code, std::span<const uint8_t> value) {
  unsigned bits = 0;
  if (code == kFieldRateParams && value.size() == kRateParamsSize) {
    bits = frameBitsForRateParams(value.first<kRateParamsSize>());
  } else if (code == kFieldRateIndex && value.size() == 1) {
    bits = frameBitsForRateIndex(value[0]);
  } else if (code != kFieldRateParams && code != kFieldRateIndex) {
    return kStatusOk;  // not a rate field: taken as it is
  }
  if (bits == 0) return kStatusRefused;
  // selected_ is set only to kChannel0 or to a code that channelField accepted, so the index is 0
  // to 2. Storing only sizes found in kFrameFormats is what allows encode to use its format
  // pointer without a null check; the largest, 144, fits the byte.
  frameBits_[selected_ - kChannel0] = static_cast<uint8_t>(bits);
  return kStatusOk;
}

// Restores the configuration only. Deafness, the packet counts and the fault flags carry on, so a
// reset does not make a planned fault happen again.
void chip::reset(bool toPacketMode, std::vector<uint8_t>& out) {
  packetMode_ = toPacketMode;
  selected_ = kChannel0;
  frameBits_.fill(kDefaultFrameBits);
  putHeader(out, 1, kTypeControl);
  out.push_back(kFieldReady);
}

bool chip::encode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  // The size is compared first, so the byte positions read after it exist.
  if (p.size() != kSpeechPacketSize || !isChannel(p[4]) || p[5] != kSpeechField ||
      p[6] != kSampleCount) {
    return false;
  }
  std::array<int16_t, kFrameSamples> samples;
  for (size_t n = 0; n < kFrameSamples; ++n) {
    // Joins two big-endian bytes and reinterprets them as signed: FF 80 becomes 0xFF80, which is
    // -128.
    samples[n] = static_cast<int16_t>(p[kDataOffset + 2 * n] << 8 | p[kDataOffset + 2 * n + 1]);
  }
  // The rate comes from the channel named in the packet, not from selected_, which concerns
  // control fields only.
  const frameFormat& format = *formatForBits(frameBits(p[4]));
  const std::vector<uint8_t> frame = encodeFrame(samples, format);
  // The body is 3 field bytes plus the frame: 3 + 9 = 12 at 72 bits, which makes a 16-byte packet.
  putHeader(out, kDataOffset - kHeaderSize + frame.size(), kTypeChannel);
  out.insert(out.end(), {p[4], kChannelField, format.bits});
  out.insert(out.end(), frame.begin(), frame.end());
  return true;
}

bool chip::decode(std::span<const uint8_t> p, std::vector<uint8_t>& out) {
  // Anything of 7 bytes or fewer has no frame data and may lack the bytes at 4 to 6, so the size
  // has to be tested before they are read.
  if (p.size() <= kDataOffset || !isChannel(p[4]) || p[5] != kChannelField) return false;
  const frameFormat* format = formatForBits(p[6]);
  // The packet's own bit count picks the format, and the size must match it exactly: 0x31 is 49
  // bits, 7 bytes, so 14 in all. This also guarantees decodeFrame a complete frame.
  if (format == nullptr || p.size() != kDataOffset + format->bytes) return false;
  const std::array<int16_t, kFrameSamples> samples = decodeFrame(p.subspan(kDataOffset), *format);
  putHeader(out, kSpeechPacketSize - kHeaderSize, kTypeSpeech);
  out.insert(out.end(), {p[4], kSpeechField, kSampleCount});
  for (int16_t s : samples) {
    // High byte first, the reverse of what encode reads: -128 is 0xFF80 and goes out as FF 80.
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    out.push_back(static_cast<uint8_t>(s));
  }
  return true;
}

}  // namespace duskvale::chipsim
