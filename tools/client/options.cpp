/*
 * Turns the argument list into a clientOptions in one pass from left to right. parseClientArgs
 * sorts the arguments into options, whose values go to setOption or setGain at once, and
 * positional words, which checkCommand judges only after the last argument. The first mistake ends
 * the parse, so after an error the output may be partly filled. Numbers outside their range are
 * refused rather than clamped.
 */
#include "tools/client/options.h"

#include <cstdlib>

namespace duskvale::client {

namespace {

// The limit is also written out in the --window error message and in clientUsage, so all three
// have to change together.
constexpr size_t kMaxWindow = 64;

// `files` is an exact count. The status command is not in the table because it takes either no
// name or one, which checkCommand handles separately.
struct commandInfo {
  const char* name;
  size_t files;
};
constexpr commandInfo kCommands[] = {{"info", 0}, {"encode", 2}, {"decode", 2}, {"transcode", 2}};

// A decimal number from `lo` to `hi`, the whole text.
std::optional<unsigned long> number(const std::string& text, unsigned long lo, unsigned long hi) {
  // strtoul alone would accept leading spaces, a sign and trailing text; allowing nothing but
  // digits rules out "-1" and "80x".
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
  // Nine digits give at most 999999999, which fits even a 32-bit unsigned long, so strtoul cannot
  // overflow. Leading zeros count towards the nine.
  if (text.size() > 9) return {};
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (v < lo || v > hi) return {};
  return v;
}

// A gain in dB: a decimal number from -128 to 127, the whole text.
std::optional<int8_t> gainValue(const std::string& text) {
  const bool hasSign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::string digits = hasSign ? text.substr(1) : text;
  // The magnitude may reach 128 because -128 is valid; "+128" gets through here and is refused by
  // the check against 127 below. A lone sign leaves no digits and fails here, as does empty text,
  // so text[0] below always exists.
  const auto magnitude = number(digits, 0, 128);
  if (!magnitude) return {};
  const long v = text[0] == '-' ? -static_cast<long>(*magnitude) : static_cast<long>(*magnitude);
  if (v > 127) return {};
  return static_cast<int8_t>(v);
}

// Spaces and colons are dropped wherever they stand, so "01:30:07" and "013007" read alike;
// exactly 24 hex digits must remain.
std::optional<std::array<uint8_t, 12>> hexRate(const std::string& text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':') digits.push_back(c);
  }
  if (digits.size() != 24 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return {};
  }
  std::array<uint8_t, 12> rate{};
  for (size_t i = 0; i < rate.size(); ++i) {
    // Byte i comes from digits 2i and 2i+1: with "0130..." byte 1 is "30", that is 0x30.
    rate[i] = static_cast<uint8_t>(std::strtoul(digits.substr(2 * i, 2).c_str(), nullptr, 16));
  }
  return rate;
}

failure setOption(const std::string& name, const std::string& value, clientOptions& out) {
  if (name == "host") {
    if (value.empty()) return error{"--host needs a host name or address"};
    out.host = value;
  } else if (name == "port") {
    auto v = number(value, 1, 65535);
    if (!v) return error{"--port needs a port number from 1 to 65535, not \"" + value + "\""};
    out.port = static_cast<uint16_t>(*v);
  } else if (name == "timeout") {
    auto v = number(value, 1, 600000);
    if (!v) return error{"--timeout needs milliseconds from 1 to 600000, not \"" + value + "\""};
    out.timeout = std::chrono::milliseconds(*v);
  } else if (name == "window") {
    auto v = number(value, 1, kMaxWindow);
    if (!v) return error{"--window needs a number from 1 to 64, not \"" + value + "\""};
    out.window = *v;
  } else if (name == "rate") {
    out.rate = hexRate(value);
    if (!out.rate) return error{"--rate needs 12 bytes as 24 hexadecimal digits"};
  } else if (name == "source") {
    if (value.empty()) return error{"--source needs a local IP address"};
    out.source = value;
  } else if (name == "socket") {
    if (value.empty()) return error{"--socket needs the path of a daemon's query socket"};
    out.socket = value;
  }
  return std::nullopt;
}

// Both values are checked before `out` is touched, so a bad second gain never leaves the first one
// set alone.
failure setGain(const std::string& in, const std::string& outText, clientOptions& out) {
  const auto i = gainValue(in);
  const auto o = gainValue(outText);
  if (!i || !o) {
    return error{"--gain needs two gains in dB from -128 to 127, not \"" + in + "\" \"" +
                 outText + "\""};
  }
  out.gain = clientOptions::gains{*i, *o};
  return std::nullopt;
}

// Has to agree with setOption, which reports success for a name it does not handle: a name added
// only here would be accepted and have no effect. "gain" is the exception, as it goes to setGain.
bool takesValue(const std::string& name) {
  return name == "host" || name == "port" || name == "timeout" || name == "window" ||
         name == "rate" || name == "source" || name == "gain" || name == "socket";
}

failure checkCommand(clientOptions& out, const std::vector<std::string>& positional) {
  if (positional.empty()) return error{"no command given"};
  out.command = positional[0];
  out.files.assign(positional.begin() + 1, positional.end());
  if (out.command == "status") {
    if (out.files.size() <= 1) return std::nullopt;
    return error{"status takes at most one name: the daemon's"};
  }
  for (const auto& c : kCommands) {
    if (out.command != c.name) continue;
    if (out.files.size() == c.files) return std::nullopt;
    return error{out.command + (c.files == 0 ? " takes no file" : " needs two files: input and output")};
  }
  return error{"unknown command \"" + out.command + "\""};
}

}  // namespace

failure parseClientArgs(const std::vector<std::string>& args, clientOptions& out) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as positional words, as does everything after "--".
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    // Returns before checkCommand, so help works without a command and whatever follows it is not
    // looked at. A mistake earlier on the line is still reported first.
    if (a == "-h" || a == "--help" || a == "-help") {
      out.help = true;
      return std::nullopt;
    }
    // One dash works like two: "-port" and "--port" both give "port".
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so the value may contain more: "--socket=/a=b" gives
    // "/a=b". The value is copied out before the name is cut short.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (!takesValue(name)) return error{"unknown option " + a};
    if (!hasValue) {
      if (i + 1 == args.size()) return error{"option --" + name + " needs a value"};
      // The next argument is taken whatever it looks like, which lets "--gain -6 3" pass a
      // negative number; moving `i` on keeps it from being read as an option.
      value = args[++i];
    }
    if (name == "gain") {
      // Its second value always stands on its own: "--gain -6 3" or "--gain=-6 3".
      if (i + 1 == args.size()) return error{"option --gain needs two values: IN OUT"};
      // For "--gain=-6 3" `value` is already "-6" and this takes "3"; for "--gain -6 3" it is the
      // second step forward.
      if (auto err = setGain(value, args[++i], out)) return err;
      continue;
    }
    if (auto err = setOption(name, value, out)) return err;
  }
  return checkCommand(out, positional);
}

std::string clientUsage() {
  return R"(Usage: duskvale-client [options] COMMAND [FILES]

Checks a vocoder chip through a running duskvale, from one of its channel ports.

Commands:
  info                      ask the chip for its product ID and version and print them
  encode IN.wav OUT.frames  speech (16-bit mono 8000 Hz WAV) to a channel-frame file
  decode IN.frames OUT.wav  a channel-frame file back to speech
  transcode IN.wav OUT.wav  speech through the chip and back (encode, then decode)
  status [NAME]             ask the daemon on this machine what it is doing: the chip, and per
                            port its client, rate, gains, traffic, drops and last activity;
                            NAME is that of the instance duskvale@NAME (its socket is
                            /run/duskvale-NAME/query.sock; without NAME /run/duskvale/query.sock,
                            or the one instance that runs). As root or the daemon's user

Options:
  --host HOST     the daemon's host name or address (default 127.0.0.1)
  --port PORT     the channel's UDP port (default 2460; duskvale serves 2460, 2461, 2462)
  --timeout MS    longest wait for the chip's next answer, in milliseconds (default 3000)
  --window N      frames sent ahead of the chip's answers, 1 to 64 (default 8)
  --rate HEX      set the channel's rate parameters first: 12 bytes as 24 hex digits,
                  e.g. 013007634000000000000048
  --gain IN OUT   set the channel's gains first, in dB from -128 to 127: IN on speech to
                  the chip, OUT on speech from it (the packet 61 00 03 00 4B IN OUT)
  --source ADDR   send from this local address (e.g. 127.0.0.2 or ::1), to try an allow list
  --socket PATH   status: ask the daemon on this query socket (RUNTIME_DIRECTORY/query.sock)
  -h, --help      this text

While it runs, duskvale-client is the channel's client: the daemon sends the channel's
packets to it instead of to the host that used the channel before. Use a free channel.

A rate and gains set on a port stay set for whoever uses the port next, until a host resets
the channel or the daemon restarts.

A channel-frame file holds the chip's channel data packets exactly as the daemon sends
them (61, a 2-byte big-endian length, 01, the data), one after another.

Exit status: 0 done, 1 failed (a file, the network or the chip), 2 bad command line.
)";
}

}  // namespace duskvale::client
