#include "startup/reload.h"

#include <optional>

#include "debuglog/log.h"
#include "settings/check_logfile.h"
#include "settings/config.h"
#include "settings/check_logfile.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

namespace {

constexpr std::string_view kReloaded = "Configuration reloaded:";
constexpr std::string_view kNeedsRestart =
    "Configuration change needs a restart, running on as started:";
constexpr std::string_view kRefused = "Configuration reload refused, running on as before:";

std::string listText(const std::vector<allowedNet>& list) {
  if (list.empty()) return "(none: every host is accepted)";
  if (list.size() == 1 && list[0] == kNoSender) return "(none usable: every host is refused)";
  std::string out;
  for (const allowedNet& n : list) out += (out.empty() ? "" : " ") + allowedText(n);
  return out;
}

// "KEY = new (was old)" for each setting that takes effect at once and changed.
std::vector<std::string> liveChanges(const infoState& was, const infoState& now) {
  std::vector<std::string> out;
  if (was.debug != now.debug) {
    out.push_back(std::string("LOG.debug = ") + (now.debug ? "1 (was 0)" : "0 (was 1)"));
  }
  if (was.logfile != now.logfile) {
    out.push_back("LOG.logfile = " + printable(now.logfile) + " (was " + printable(was.logfile) +
                  ")");
  }
  if (was.logMaxMiB != now.logMaxMiB) {
    out.push_back("LOG.maxsize = " + std::to_string(now.logMaxMiB) + " (was " +
                  std::to_string(was.logMaxMiB) + ")");
  }
  if (was.allowedIPs != now.allowedIPs) {
    out.push_back("SECURITY.allowfrom = " + listText(now.allowedIPs) + " (was " +
                  listText(was.allowedIPs) + ")");
  }
  return out;
}

// "KEY = new (running old)" for each setting that changed but only takes effect at a restart.
std::vector<std::string> restartChanges(const infoState& was, const infoState& now) {
  std::vector<std::string> out;
  auto text = [&](const std::string& key, const std::string& to, const std::string& from) {
    if (to != from) out.push_back(key + " = " + to + " (running " + from + ")");
  };
  text("SERIAL.comport", printable(now.myCOMPort), printable(was.myCOMPort));
  text("DUSKVALE.udpport1", std::to_string(now.udpPort1), std::to_string(was.udpPort1));
  text("DUSKVALE.udpport2", std::to_string(now.udpPort2), std::to_string(was.udpPort2));
  text("DUSKVALE.udpport3", std::to_string(now.udpPort3), std::to_string(was.udpPort3));
  text("DUSKVALE.bindaddress", printable(now.bindAddress), printable(was.bindAddress));
  text("DUSKVALE.rtpriority", std::to_string(now.rtPriority), std::to_string(was.rtPriority));
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The debug log as the settings now say: opened on a file it did not write to before, or
// reopened on the same path (a rotated file is left for a fresh one). Off: nothing is written
// any more, and the file stays as it is. A warning, in -check's words, when it cannot be opened.
std::optional<std::string> applyDebugLog(const std::string& configPath, const infoState& was,
                                         const infoState& now) {
  if (!now.debug) return std::nullopt;
  syslog.setMaxBytes(static_cast<uint64_t>(now.logMaxMiB) << 20);
  if (now.logfile.empty()) return logFileWarning(configPath, now.logfile, "");
  const bool sameFile = was.debug && was.logfile == now.logfile;
  failure f = sameFile ? syslog.reopen() : syslog.open(now.logfile);
  if (f) {
    const std::string said = "open " + now.logfile + ": ";
    const std::string why = f->text.starts_with(said) ? f->text.substr(said.size()) : f->text;
    return logFileWarning(configPath, now.logfile, why);
  }
  if (!sameFile) syslog.println("Debug log opened by a reload of the configuration");
  return std::nullopt;
}

}  // namespace

std::vector<reloadLine> reloadConfig(const std::string& configPath) {
  // A key left out of the file goes back to its default, as it would at a start.
  infoState fresh;
  if (failure f = readConfig(configPath, fresh)) {
    return {{consolePriority::fault, std::string(kRefused) + " " + f->text}};
  }
  if (!fresh.bindAddress.empty() && !parseAddress(fresh.bindAddress)) {
    return {{consolePriority::fault,
             std::string(kRefused) +
                 " DUSKVALE.bindaddress is not an IP address: " + printable(fresh.bindAddress)}};
  }
  infoState was;
  {
    writerLock lock(infoMu);
    was = info;
    info.debug = fresh.debug;
    info.logfile = fresh.logfile;
    info.logMaxMiB = fresh.logMaxMiB;
    info.allowedIPs = fresh.allowedIPs;
  }
  std::vector<reloadLine> out;
  const std::vector<std::string> live = liveChanges(was, fresh);
  out.push_back({consolePriority::information,
                 std::string(kReloaded) + " " + (live.empty() ? "no change" : joined(live))});
  if (const std::vector<std::string> later = restartChanges(was, fresh); !later.empty()) {
    out.push_back({consolePriority::warning, std::string(kNeedsRestart) + " " + joined(later)});
  }
  if (std::optional<std::string> w = applyDebugLog(configPath, was, fresh)) {
    out.push_back({consolePriority::warning, *w});
  }
  if (fresh.allowedIPs.size() == 1 && fresh.allowedIPs[0] == kNoSender) {
    out.push_back(
        {consolePriority::warning, "No usable SECURITY.allowfrom address: every host is refused"});
  }
  return out;
}

}  // namespace duskvale
