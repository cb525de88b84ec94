#include "fuzz/config_writer.h"

#include <cstdio>
#include <string_view>

namespace duskvale::fuzz {

namespace {

enum class section { none, log, serial, security, duskvale, other };

// White space that a reader trims around every part of a line: whole characters only, and
// never a newline, which would end the line.
const char* const kSpaces[] = {" ",
                               "\t",
                               "\v",
                               "\f",
                               "\r",
                               "\xC2\x85",
                               "\xC2\xA0",
                               "\xE1\x9A\x80",
                               "\xE2\x80\x80",
                               "\xE2\x80\x85",
                               "\xE2\x80\x8A",
                               "\xE2\x80\xA8",
                               "\xE2\x80\xA9",
                               "\xE2\x80\xAF",
                               "\xE2\x81\x9F",
                               "\xE3\x80\x80"};

const char* const kRecognisedKeys[] = {"debug",    "logfile",  "comport",  "allowfrom",
                                       "udpport1", "udpport2", "udpport3", "rtpriority"};
// Keys no section knows, some of them one letter away from one that it does.
const char* const kUnknownKeys[] = {"debug2",   "log file",   "logfile_", "comports",
                                    "allow",    "allowfrom6", "udpport",  "udpport0",
                                    "udpport4", "udp port1",  "port1",    "baud",
                                    "rtprio",   "priority",   "rt priority"};
// Sections no one reads, some close to the real names.
const char* const kUnknownSections[] = {"LOGS",    "SERIAL PORT", "DUSK VALE", "SECURITY2",
                                        "GENERAL", "DUSKVALE.1",  "LOG]["};
// A debug value that is not exactly "1" turns debugging off.
const char* const kDebugOff[] = {"0",      "",   "true", "yes", "01",          "on",
                                 "1 ; on", "1;", "+1",   "1.0", "\xEF\xBC\x91" /* fullwidth 1 */};
// Port values that are no 32-bit decimal number, so the port keeps its value.
const char* const kNotPorts[] = {"",
                                 "+",
                                 "-",
                                 "0x99C",
                                 "12a",
                                 "1 2",
                                 "2147483648",
                                 "-2147483649",
                                 "99999999999999999999",
                                 "1.0",
                                 "1e3",
                                 "--1",
                                 "+-1",
                                 "\xD9\xA3" /* arabic-indic 3 */,
                                 "2460 ; default"};
// allowfrom values that are neither an address nor a subnet: leading zeros, zones, names,
// brackets, prefixes out of range or badly written.
const char* const kNotAddresses[] = {
    "",           "localhost",     "192.168.01.10",     "256.1.1.1",        "1.2.3",
    "1.2.3.4.5",  "127.1",         "0x7f.0.0.1",        "fe80::1%eth0",     "192.0.2.0/33",
    "[::1]",      ":::1",          "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7::8", "::ffff:1.2.3.04",
    "::g",        "10.0.0.0/08",   "10.0.0.0/",         "10.0.0.0/-1",      "fd00::/129",
    "fd00::/8/8", "fd00::/ 8",     "fd00::/+8",         "/24",              "fd00::/1000"};

bool visibleAscii(char c) {
  return c > ' ' && c < 0x7F;
}

class writer {
 public:
  explicit writer(FuzzedDataProvider& in) : in_(in) {}
  writtenConfig write();

 private:
  bool coin() { return in_.ConsumeBool(); }
  template <size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  std::string space();
  std::string anyCase(std::string_view word);
  std::string text(size_t maxLength);
  std::string portText(int32_t port);
  std::string addressText(ipAddress& a);
  std::string groupText(uint16_t group);

  void line(const std::string& body);
  void sectionLine(const std::string& name, section s);
  void enter(section s);
  void keyLine(std::string_view key, const std::string& value);

  void step();
  void setPort();
  void setAllowFrom();
  void setRTPriority();
  void ignoredKey();
  void lineToPassOver();

  FuzzedDataProvider& in_;
  writtenConfig out_;
  section current_ = section::none;
  std::vector<allowedNet> allowed_;
  bool anyAllowFrom_ = false;
};

// Zero to two white-space characters.
std::string writer::space() {
  std::string s;
  for (int n = in_.ConsumeIntegralInRange(0, 2); n > 0; --n) s += pick(kSpaces);
  return s;
}

std::string writer::anyCase(std::string_view word) {
  std::string s(word);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') {
      if (coin()) c = static_cast<char>(c - 'a' + 'A');
    } else if (c >= 'A' && c <= 'Z') {
      if (coin()) c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return s;
}

// Any bytes but a newline. Visible ASCII at both ends, so no white space can begin or end it:
// every white-space character of more than one byte begins and ends with a byte above 0x7F.
std::string writer::text(size_t maxLength) {
  std::string s = in_.ConsumeRandomLengthString(maxLength);
  std::erase(s, '\n');
  if (s.empty()) return s;
  if (!visibleAscii(s.front())) s.insert(0, 1, 'v');
  if (!visibleAscii(s.back())) s += 'v';
  return s;
}

// An optional sign, leading zeros, then the digits.
std::string writer::portText(int32_t port) {
  int64_t magnitude = port;
  std::string sign;
  if (magnitude < 0) {
    sign = "-";
    magnitude = -magnitude;
  } else {
    int choice = in_.ConsumeIntegralInRange(0, 2);
    sign = choice == 1 ? "+" : (choice == 2 && magnitude == 0) ? "-" : "";
  }
  return sign + std::string(in_.ConsumeIntegralInRange(0, 3), '0') + std::to_string(magnitude);
}

// One group of an IPv6 address: hexadecimal in either case, with up to four digits of zeros.
std::string writer::groupText(uint16_t group) {
  char digits[8];
  std::snprintf(digits, sizeof digits, coin() ? "%x" : "%X", group);
  std::string s = digits;
  size_t width = in_.ConsumeIntegralInRange<size_t>(s.size(), 4);
  return std::string(width - s.size(), '0') + s;
}

// The text of address `a` in one of its forms: IPv4 dotted decimal for an IPv4-mapped address,
// or IPv6 groups, with or without a dotted IPv4 tail, with or without "::" for a run of zero
// groups (the run is made zero in `a` first).
std::string writer::addressText(ipAddress& a) {
  auto dotted = [&](size_t at) {
    return std::to_string(a[at]) + "." + std::to_string(a[at + 1]) + "." +
           std::to_string(a[at + 2]) + "." + std::to_string(a[at + 3]);
  };
  bool mapped = a[10] == 0xFF && a[11] == 0xFF;
  for (size_t i = 0; i < 10 && mapped; ++i) mapped = a[i] == 0;
  if (mapped && coin()) return dotted(12);

  bool dottedTail = coin();
  size_t groups = dottedTail ? 6 : 8;
  size_t runStart = in_.ConsumeIntegralInRange<size_t>(0, groups);
  size_t runEnd = coin() ? runStart : in_.ConsumeIntegralInRange<size_t>(runStart, groups);
  for (size_t g = runStart; g < runEnd; ++g) a[2 * g] = a[2 * g + 1] = 0;

  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t g = from; g < to; ++g) {
      if (g != from) s += ':';
      s += groupText(static_cast<uint16_t>(a[2 * g] << 8 | a[2 * g + 1]));
    }
    return s;
  };
  std::string s;
  if (runStart == runEnd) {
    s = join(0, groups);
    if (dottedTail) s += ":" + dotted(12);
  } else {
    s = join(0, runStart) + "::" + join(runEnd, groups);
    if (dottedTail) s += (runEnd < groups ? ":" : "") + dotted(12);
  }
  return s;
}

void writer::line(const std::string& body) {
  out_.text += body + (coin() ? "\r\n" : "\n");
}

void writer::sectionLine(const std::string& name, section s) {
  line(space() + "[" + space() + anyCase(name) + space() + "]" + space());
  current_ = s;
}

// Makes `s` the current section, now and then with a section line that repeats it.
void writer::enter(section s) {
  static const char* const kNames[] = {"", "LOG", "SERIAL", "SECURITY", "DUSKVALE"};
  if (current_ != s || in_.ConsumeIntegralInRange(0, 7) == 0) {
    sectionLine(kNames[static_cast<int>(s)], s);
  }
}

void writer::keyLine(std::string_view key, const std::string& value) {
  line(space() + anyCase(key) + space() + "=" + space() + value + space());
}

void writer::setPort() {
  int k = in_.ConsumeIntegralInRange(0, 2);
  int32_t& field = k == 0   ? out_.settings.udpPort1
                   : k == 1 ? out_.settings.udpPort2
                            : out_.settings.udpPort3;
  enter(section::duskvale);
  std::string key = "udpport" + std::to_string(k + 1);
  if (coin()) {  // a value that is no number: the port stays as it was
    keyLine(key, coin() ? pick(kNotPorts) : text(12) + "x");
    return;
  }
  field = coin() ? in_.ConsumeIntegral<int32_t>() : in_.ConsumeIntegralInRange(0, 65535);
  keyLine(key, portText(field));
}

// A priority from 0 to kMaxRTPriority is taken; any other value, a number or not, is ignored.
void writer::setRTPriority() {
  enter(section::duskvale);
  if (coin()) {
    std::string value = pick(kNotPorts);
    if (coin()) {
      int32_t n = in_.ConsumeIntegral<int32_t>();
      if (n >= 0 && n <= kMaxRTPriority) n += kMaxRTPriority + 1;
      value = portText(n);
    }
    keyLine("rtpriority", value);
    return;
  }
  out_.settings.rtPriority = in_.ConsumeIntegralInRange<int32_t>(0, kMaxRTPriority);
  keyLine("rtpriority", portText(out_.settings.rtPriority));
}

void writer::setAllowFrom() {
  enter(section::security);
  anyAllowFrom_ = true;
  if (coin()) {  // no address: a slash is in none
    std::string value = coin() ? pick(kNotAddresses) : text(24) + "/";
    keyLine("allowfrom", value);
    out_.unusable.push_back(value);
    return;
  }
  ipAddress a{};
  for (uint8_t& b : a) b = in_.ConsumeIntegral<uint8_t>();
  if (coin()) {  // IPv4, held IPv4-mapped
    for (size_t i = 0; i < 10; ++i) a[i] = 0;
    a[10] = a[11] = 0xFF;
  }
  std::string value = addressText(a);
  if (coin()) {
    allowed_.push_back(a);
  } else {
    // A subnet; its host bits may be set, and are cleared. Written in IPv4 form, the prefix
    // counts IPv4 bits.
    const bool v4 = value.find(':') == std::string::npos;
    const unsigned prefix = in_.ConsumeIntegralInRange<unsigned>(0, v4 ? 32 : 128);
    value += "/" + std::to_string(prefix);
    allowed_.push_back(allowedNet(a, v4 ? 96 + prefix : prefix));
  }
  keyLine("allowfrom", value);
}

// A recognised key outside its section, before any section or after "[]", in a section
// nobody reads, or a key that no section knows.
void writer::ignoredKey() {
  static const section kOwner[] = {section::log,      section::log,      section::serial,
                                   section::security, section::duskvale, section::duskvale,
                                   section::duskvale, section::duskvale};
  static_assert(std::size(kOwner) == std::size(kRecognisedKeys));
  size_t key = in_.ConsumeIntegralInRange<size_t>(0, std::size(kRecognisedKeys) - 1);
  switch (in_.ConsumeIntegralInRange(0, 3)) {
    case 0:
      if (current_ != section::none) sectionLine("", section::none);
      break;
    case 1:
      sectionLine(coin() ? pick(kUnknownSections) : "Z" + text(12), section::other);
      break;
    case 2: {
      auto s = static_cast<section>(in_.ConsumeIntegralInRange(1, 4));
      if (s == kOwner[key]) s = s == section::log ? section::serial : section::log;
      enter(s);
      break;
    }
    default:
      enter(static_cast<section>(in_.ConsumeIntegralInRange(1, 4)));
      keyLine(pick(kUnknownKeys), text(16));
      return;
  }
  keyLine(kRecognisedKeys[key], text(16));
}

// Lines that set nothing and leave the current section as it is.
void writer::lineToPassOver() {
  static const char* const kNames[] = {"LOG", "SERIAL", "SECURITY", "DUSKVALE"};
  std::string comment = text(40);
  switch (in_.ConsumeIntegralInRange(0, 5)) {
    case 0:  // a comment, which may hold anything, "=" and section lines included
      line(space() + (coin() ? "#" : ";") + comment);
      break;
    case 1:  // empty, or white space only
      line(space());
      break;
    case 2:  // no "=": not a key line
      std::erase(comment, '=');
      line(space() + "x" + comment + space());
      break;
    case 3:  // a section line and a comment on one line is no section line
      if (!comment.empty() && comment.back() == ']') comment += '.';
      line(space() + "[" + anyCase(pick(kNames)) + "]" + space() + (coin() ? "; " : "# ") +
           comment);
      break;
    case 4:  // a byte-order mark is no white space, so this is no section line either
      line("\xEF\xBB\xBF[" + anyCase(pick(kNames)) + "]" + space());
      break;
    default: {  // half a section line
      std::string name = anyCase(pick(kNames));
      line(space() + (coin() ? "[" + name : name + "]") + space());
      break;
    }
  }
}

void writer::step() {
  switch (in_.ConsumeIntegralInRange(0, 8)) {
    case 0: {
      enter(section::log);
      bool on = coin();
      std::string off = coin() ? pick(kDebugOff) : text(8);
      if (off == "1") off = "10";
      keyLine("debug", on ? "1" : off);
      out_.settings.debug = on;
      break;
    }
    case 1:
      enter(section::log);
      out_.settings.logfile = text(48);
      keyLine("logfile", out_.settings.logfile);
      break;
    case 2:
      enter(section::serial);
      out_.settings.myCOMPort = text(48);
      keyLine("comport", out_.settings.myCOMPort);
      break;
    case 3:
      setPort();
      break;
    case 4:
      setAllowFrom();
      break;
    case 5:
      ignoredKey();
      break;
    case 6:
      setRTPriority();
      break;
    default:
      lineToPassOver();
      break;
  }
}

writtenConfig writer::write() {
  for (int steps = 0; steps < 64 && in_.remaining_bytes() > 0; ++steps) step();
  // The last line needs no line end; one without it may still end in a carriage return.
  if (!out_.text.empty() && coin()) {
    out_.text.pop_back();
    if (out_.text.ends_with('\r') && coin()) out_.text.pop_back();
  }
  // An allow list asked for but with no usable address accepts nobody.
  out_.settings.allowedIPs = allowed_;
  if (allowed_.empty() && anyAllowFrom_) out_.settings.allowedIPs = {kNoSender};
  return out_;
}

}  // namespace

writtenConfig writeConfig(FuzzedDataProvider& choices) {
  return writer(choices).write();
}

}  // namespace duskvale::fuzz
