#include "tools/client/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "packet/packet.h"
#include "tools/client/frames.h"
#include "tools/client/progress.h"
#include "tools/client/session.h"
#include "tools/client/status.h"
#include "tools/client/wav.h"

namespace duskvale::client {

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "duskvale-client: %s\n", text.c_str());
  return 1;
}

failure readFile(const std::string& path, bytes& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return error{path + ": " + osErrorText(errno)};
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return error{path + ": " + osErrorText(e)};
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return std::nullopt;
}

failure writeFile(const std::string& path, const bytes& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return error{path + ": " + osErrorText(errno)};
  for (size_t at = 0; at < data.size();) {
    ssize_t n = write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return error{path + ": " + osErrorText(e)};
    }
    at += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return error{path + ": " + osErrorText(errno)};
  return std::nullopt;
}

// After an answer that never came, for a client that sent from --source and has heard nothing
// at all from the daemon, not even an answer of its own: the likeliest cause is named.
std::string silenceHint(const clientOptions& o, const channelSession& session) {
  if (o.source.empty() || session.heardAny()) return "";
  return "; nothing at all came back to " + o.source +
         ": is it on the daemon's SECURITY.allowfrom? The daemon drops every datagram from an "
         "address that is not, and its console names each refused sender";
}

// Opens the session and, when asked, sets the channel's rate parameters and gains (the daemon
// answers the gains itself). The rate's answer carries the chip's status for them: anything
// but 0x00 is a rate the chip did not take, and what follows would be coded at another rate
// than asked for.
failure connect(const clientOptions& o, channelSession& session) {
  if (auto err = session.open(o.host, o.port, o.source)) return err;
  bytes ack;
  if (o.rate) {
    if (auto err = ask(session, rateRequest(*o.rate), kFieldRateParams, o.timeout, ack)) {
      return error{"rate parameters not acknowledged by " + session.where() + ": " + err->text +
                   silenceHint(o, session)};
    }
    if (ack.size() > 5 && ack[5] != 0x00) {
      char status[8];
      std::snprintf(status, sizeof status, "0x%02X", ack[5]);
      return error{"rate parameters refused by the chip behind " + session.where() +
                   ": status " + status};
    }
  }
  if (o.gain) {
    if (auto err = ask(session, gainRequest(o.gain->in, o.gain->out), kFieldGain, o.timeout, ack)) {
      return error{"gains not acknowledged by " + session.where() + ": " + err->text +
                   silenceHint(o, session)};
    }
  }
  return std::nullopt;
}

// Runs `requests` through the chip and returns its answers of `replyType`, one per request.
failure throughChip(const clientOptions& o, channelSession& session, const char* verb,
                    const std::vector<bytes>& requests, uint8_t replyType,
                    std::vector<bytes>& replies) {
  progressLine progress(verb, requests.size());
  exchangeOptions ex;
  ex.window = o.window;
  ex.timeout = o.timeout;
  ex.progress = [&progress](size_t done, size_t) { progress.update(done); };
  failure err = exchange(session, requests, replyType, ex, replies);
  progress.finish();
  if (err) {
    return error{verb + std::string(" through ") + session.where() + ": " + err->text +
                 silenceHint(o, session)};
  }
  return std::nullopt;
}

// `s` as one word for a POSIX shell: as it is when it holds only characters no shell treats
// specially, else in single quotes.
std::string shellWord(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn"
                                                       "opqrstuvwxyz0123456789._-/+,:@%") ==
                                       std::string::npos;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The command that turns `path` into a file the chip takes: beside it, "-8k" added to its name.
std::string soxCommand(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasSuffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string converted = (hasSuffix ? path.substr(0, dot) : path) + "-8k.wav";
  return "sox " + shellWord(path) + " -r 8000 -c 1 -b 16 -e signed-integer " +
         shellWord(converted);
}

// Whether `path` can be written, found out before the chip is asked for minutes of work. An
// existing file is opened without truncating it; a missing one is created and removed again.
failure checkWritable(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    close(fd);
    return std::nullopt;
  }
  if (errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      close(fd);
      unlink(path.c_str());
      return std::nullopt;
    }
  }
  return error{"cannot write " + path + ": " + osErrorText(errno)};
}

failure loadSpeech(const std::string& path, std::vector<bytes>& packets) {
  bytes file;
  if (auto err = readFile(path, file)) return err;
  std::vector<int16_t> samples;
  bool wrongFormat = false;
  if (auto err = parseWav(file, samples, &wrongFormat)) {
    if (wrongFormat) return error{path + ": " + err->text + "; convert it: " + soxCommand(path)};
    return error{path + ": " + err->text};
  }
  if (samples.empty()) return error{path + ": holds no samples"};
  for (size_t at = 0; at < samples.size(); at += kFrameSamples) {
    size_t n = samples.size() - at < kFrameSamples ? samples.size() - at : kFrameSamples;
    packets.push_back(speechPacket(std::span<const int16_t>(samples.data() + at, n)));
  }
  return std::nullopt;
}

failure saveSpeech(const std::string& path, const std::vector<bytes>& packets) {
  std::vector<int16_t> samples;
  for (const auto& p : packets) {
    if (auto err = appendSpeechSamples(p, samples)) return error{"from the chip: " + err->text};
  }
  return writeFile(path, buildWav(samples));
}

int info(const clientOptions& o) {
  channelSession session;
  if (auto err = connect(o, session)) return fail(err->text);
  bytes product, version;
  if (auto err = ask(session, productIdRequest(), kFieldProductId, o.timeout, product)) {
    return fail("product ID from " + session.where() + ": " + err->text + silenceHint(o, session));
  }
  std::printf("Product ID: %s\n", replyText(product).c_str());
  if (auto err = ask(session, versionRequest(), kFieldVersion, o.timeout, version)) {
    std::fflush(stdout);
    return fail("version from " + session.where() + ": " + err->text);
  }
  std::printf("Version: %s\n", replyText(version).c_str());
  return 0;
}

int encode(const clientOptions& o) {
  std::vector<bytes> speech, frames;
  if (auto err = loadSpeech(o.files[0], speech)) return fail(err->text);
  if (auto err = checkWritable(o.files[1])) return fail(err->text);
  channelSession session;
  if (auto err = connect(o, session)) return fail(err->text);
  if (auto err = throughChip(o, session, "encode", speech, kTypeChannel, frames)) {
    return fail(err->text);
  }
  bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  if (auto err = writeFile(o.files[1], out)) return fail(err->text);
  std::printf("encode: %zu frames, %zu bytes -> %s\n", frames.size(), out.size(),
              o.files[1].c_str());
  return 0;
}

int decode(const clientOptions& o) {
  bytes file;
  std::vector<bytes> frames, speech;
  if (auto err = readFile(o.files[0], file)) return fail(err->text);
  if (auto err = readChannelFrames(file, frames)) return fail(o.files[0] + ": " + err->text);
  if (auto err = checkWritable(o.files[1])) return fail(err->text);
  channelSession session;
  if (auto err = connect(o, session)) return fail(err->text);
  if (auto err = throughChip(o, session, "decode", frames, kTypeSpeech, speech)) {
    return fail(err->text);
  }
  if (auto err = saveSpeech(o.files[1], speech)) return fail(err->text);
  std::printf("decode: %zu frames -> %s\n", speech.size(), o.files[1].c_str());
  return 0;
}

int transcode(const clientOptions& o) {
  std::vector<bytes> speech, frames, back;
  if (auto err = loadSpeech(o.files[0], speech)) return fail(err->text);
  if (auto err = checkWritable(o.files[1])) return fail(err->text);
  channelSession session;
  if (auto err = connect(o, session)) return fail(err->text);
  if (auto err = throughChip(o, session, "encode", speech, kTypeChannel, frames)) {
    return fail(err->text);
  }
  if (auto err = throughChip(o, session, "decode", frames, kTypeSpeech, back)) {
    return fail(err->text);
  }
  if (auto err = saveSpeech(o.files[1], back)) return fail(err->text);
  std::printf("transcode: %zu frames -> %s\n", back.size(), o.files[1].c_str());
  return 0;
}

}  // namespace

int runCommand(const clientOptions& o) {
  if (o.command == "status") return status(o);
  if (o.command == "info") return info(o);
  if (o.command == "encode") return encode(o);
  if (o.command == "decode") return decode(o);
  return transcode(o);
}

}  // namespace duskvale::client
