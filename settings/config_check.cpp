#include "settings/config_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "settings/check_allow.h"
#include "settings/check_device.h"
#include "settings/check_keys.h"
#include "settings/check_logfile.h"
#include "settings/check_udp.h"
#include "settings/check_values.h"
#include "settings/config.h"
#include "settings/config_lines.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

// The file's lines as the daemon's reader takes them: sections and keys, each known key's
// value handed to checkValue.
class lineWalker {
 public:
  explicit lineWalker(checkNotes& notes) : notes_(notes) {}

  void line(size_t number, std::string_view raw);
  const portLines& portsSetAt() const { return portLines_; }

 private:
  // A section line, or a line that is neither a section, a key nor a comment.
  void notAKey(size_t number, const configLine& l, std::string_view raw);
  void key(size_t number, const configLine& l);

  checkNotes& notes_;
  std::string section_;
  bool sectionKnown_ = false;
  portLines portLines_{};
};

void lineWalker::line(size_t number, std::string_view raw) {
  if (number == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") {
    notes_.warn(number,
                "the file begins with a byte-order mark, which is read as part of this line: "
                "save it without one");
  }
  const configLine l = classifyLine(raw);
  switch (l.what) {
    case configLine::kind::empty:
    case configLine::kind::comment:
      return;
    case configLine::kind::other:
    case configLine::kind::section:
      notAKey(number, l, raw);
      return;
    case configLine::kind::key:
      key(number, l);
      return;
  }
}

void lineWalker::notAKey(size_t number, const configLine& l, std::string_view raw) {
  if (l.what == configLine::kind::other) {
    if (trimSpace(raw).substr(0, 1) == "[") {
      notes_.warn(
          number,
          "not a section line, something follows the \"]\": the keys below stay in " +
              (section_.empty() ? std::string("no section") : "[" + shownValue(section_) + "]"));
    } else {
      notes_.warn(number, "neither a section, a key nor a comment: ignored");
    }
    return;
  }
  section_ = l.section;
  sectionKnown_ = isKnownSection(section_);
  if (section_.empty()) {
    notes_.warn(number, "a section without a name: the keys below are ignored");
  } else if (!sectionKnown_) {
    notes_.warn(number, "unknown section [" + shownValue(section_) + "] (nearest: [" +
                            nearestSection(section_) + "]): its keys are ignored");
  }
}

void lineWalker::key(size_t number, const configLine& l) {
  const std::string name = section_ + "." + l.key;
  if (l.value.find_first_of("#;") != std::string_view::npos) {
    notes_.warn(number, "the value of " + shownValue(name) + " holds a comment, " +
                            quotedValue(l.value) +
                            ": everything after \"=\" is the value; put comments on lines of "
                            "their own");
  }
  if (l.value.find('\0') != std::string_view::npos) {
    notes_.warn(number, "the value of " + shownValue(name) + " holds a NUL byte, " +
                            quotedValue(l.value) + ": the system takes only what comes before it");
  }
  const std::optional<std::string_view> home = sectionOfKey(l.key);
  if (section_.empty()) {
    notes_.warn(number, "key " + shownValue(l.key) + " outside any section: ignored" +
                            (home ? " (it belongs in [" + std::string(*home) + "])" : ""));
  } else if (!sectionKnown_) {
    // its section line has said it already
  } else if (!home) {
    notes_.warn(number, "unknown key " + shownValue(name) + " (nearest: " + nearestKey(l.key) +
                            "): ignored");
  } else if (*home != section_) {
    notes_.warn(number, "key " + shownValue(l.key) + " belongs in [" + std::string(*home) +
                            "], not [" + section_ + "]: ignored");
  } else {
    checkValue(notes_, number, name, l.key, l.value);
    // The line whose port is in effect: the last that converts, as the reader takes it.
    if (l.key.starts_with("udpport") && l.key.size() == 8 && parsePort(l.value)) {
      const size_t channel = static_cast<size_t>(l.key[7] - '1');
      if (channel < portLines_.size()) portLines_[channel] = number;
    }
  }
}

// What the daemon loaded, copied out of `info` once.
struct loaded {
  std::string device, logfile, bind;
  bool debug = false;
  std::vector<allowedNet> allowed;
  std::array<int32_t, 3> port{};
  int32_t rtPriority = 0;
};

loaded loadedSettings() {
  readerLock lock(infoMu);
  return {info.myCOMPort, info.logfile,    info.bindAddress,
          info.debug,     info.allowedIPs, {info.udpPort1, info.udpPort2, info.udpPort3},
          info.rtPriority};
}

// The settings in effect, one line each, put in front of the report's other lines; last, the
// unit that reads the file, if one does.
void settingsInEffect(const loaded& s, const std::optional<serviceUnit>& unit,
                      checkReport& report) {
  std::vector<checkReport::line> settings;
  auto setting = [&](const std::string& text) {
    settings.push_back({checkReport::severity::setting, text});
  };
  setting("SERIAL.comport = " + (s.device.empty() ? "(empty)" : shownValue(s.device)));
  setting(std::string("LOG.debug = ") + (s.debug ? "1" : "0"));
  setting("LOG.logfile = " + shownValue(s.logfile));
  if (s.allowed.empty()) {
    setting("SECURITY.allowfrom = (none: every host is accepted)");
  } else if (s.allowed.size() == 1 && s.allowed[0] == kNoSender) {
    setting("SECURITY.allowfrom = (none usable: every host is refused)");
  } else {
    for (const allowedNet& a : s.allowed) setting("SECURITY.allowfrom = " + allowedText(a));
  }
  for (size_t i = 0; i < s.port.size(); ++i) {
    setting("DUSKVALE.udpport" + std::to_string(i + 1) + " = " + std::to_string(s.port[i]));
  }
  setting("DUSKVALE.bindaddress = " +
          (s.bind.empty() ? "(every local address)" : shownValue(s.bind)));
  setting("DUSKVALE.rtpriority = " + std::to_string(s.rtPriority) +
          (s.rtPriority == 0 ? " (normal priority)" : " (SCHED_RR)"));
  if (unit) {
    setting("Service: " + unit->name + " reads this file; its log directory " +
            unit->logsDirectory + " and runtime directory " + unit->runtimeDirectory +
            " are made when it starts");
  }
  report.lines.insert(report.lines.begin(), settings.begin(), settings.end());
}

// Everything that the daemon's start-up would make of the file as a whole.
void wholeFile(checkNotes& notes, checkReport& report, const portLines& lines, bool probeLogFile,
               const std::optional<serviceUnit>& unit) {
  const loaded s = loadedSettings();
  settingsInEffect(s, unit, report);
  checkSerialDevice(notes, s.device);
  if (s.debug && probeLogFile) checkLogFile(notes, s.logfile, unit);
  checkAllowList(notes, s.allowed);
  checkPorts(notes, s.port, lines, unit);
  checkBindAddress(notes, s.bind);
}

// Closes the file on every way out.
class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

checkReport checkConfig(const std::string& path) {
  return checkConfig(path, installedLayout());
}

checkReport checkConfig(const std::string& path, const serviceLayout& layout) {
  // First exactly what the daemon does; the check's own reading only looks.
  if (failure err = parseConfig(path)) {
    checkReport report;
    report.lines.push_back({checkReport::severity::error, "Failed loading config: " + err->text});
    return report;
  }
  return reviewConfig(path, true, layout);
}

checkReport reviewConfig(const std::string& path, bool probeLogFile,
                         const std::optional<serviceLayout>& layout) {
  checkReport report;
  checkNotes notes(path, report);
  lineWalker walker(notes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {  // gone since: nothing more to say about its lines
    report.lines.push_back({checkReport::severity::error,
                            "Failed loading config: open " + path + ": " + osErrorText(errno)});
    return report;
  }
  fdCloser closer(fd);
  if (failure err =
          readConfigLines(fd, path, [&](size_t n, std::string_view l) { walker.line(n, l); })) {
    report.lines.push_back({checkReport::severity::error, "Failed loading config: " + err->text});
    return report;
  }
  const std::optional<serviceUnit> unit =
      layout ? unitReading(path, *layout) : std::optional<serviceUnit>();
  wholeFile(notes, report, walker.portsSetAt(), probeLogFile, unit);
  return report;
}

}  // namespace duskvale
