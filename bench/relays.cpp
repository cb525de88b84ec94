/*
 * Starts three kinds of relay, each in front of its own chip simulator: the daemon, socat, or the
 * bare terminal with nothing between. The simulator always comes first, because the terminal path
 * it prints is what the next stage opens. The two UDP relays get their endpoints only once their
 * ports are held. On failure a start function fills `err` and returns null, and the half-built
 * relay takes the children it started down with it.
 */
#include "bench/relays.h"

#include <fstream>

namespace duskvale::bench {

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr uint8_t kFirstChannel = 0x40;

// Starts a simulator for `r` and returns its terminal's path, or "" after filling `err`.
std::string startSim(relay& r, const relayPlan& plan, const scratchDir& dir,
                     const std::string& tag, std::string& err) {
  // One log per simulator: its first line is the terminal that relay must use.
  std::vector<std::string> argv = {plan.chipsimPath};
  if (plan.echo) argv.push_back("--echo");
  argv.insert(argv.end(), plan.simOptions.begin(), plan.simOptions.end());
  const std::string log = dir.file(tag + "-" + r.name + "-chipsim.log");
  r.sim = child(argv, log, plan.simSchedule);
  // waitForLine() skips a line still lacking its newline, so a path caught half-written is never
  // returned.
  std::optional<std::string> path = waitForLine(log, "/dev/", kStartTimeoutMs);
  if (!path) err = "the chip simulator did not start (see " + log + ")";
  return path.value_or("");
}

}  // namespace

std::unique_ptr<relay> startDuskvale(const relayPlan& plan, const scratchDir& dir,
                                     const std::string& tag, std::string& err) {
  auto r = std::make_unique<relay>();
  // Set before startSim(), which builds the log's name from it.
  r->name = "Duskvale";
  const std::string pts = startSim(*r, plan, dir, tag, err);
  if (pts.empty()) return nullptr;
  const std::vector<uint16_t> ports = plan.daemonPorts.empty() ? freeUdpPorts(3) : plan.daemonPorts;
  const std::string config = dir.file(tag + "-duskvale.ini");
  {
    // The inner scope closes the stream, so the whole file is written before the daemon starts and
    // reads it.
    std::ofstream out(config);
    out << "[SERIAL]\ncomport = " << pts << "\n[DUSKVALE]\n";
    // Keys count from 1 while the index counts from 0: ports[0] becomes udpport1.
    for (size_t i = 0; i < ports.size(); ++i) out << "udpport" << i + 1 << " = " << ports[i] << "\n";
    out << plan.duskvaleSettings << plan.daemonConfig;
  }
  const std::string log = dir.file(tag + "-duskvale.log");
  r->proc = child({plan.daemonPath, "-config", config}, log, plan.daemonSchedule,
                  plan.daemonEnvironment);
  // The version reply is the last answer to the discovery sequence: after it the chip is
  // quiet and every port is served.
  if (!waitForLine(log, "Version:", kStartTimeoutMs)) {
    err = "the daemon did not discover the simulated chip (see " + log + ")";
    return nullptr;
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    if (!waitUdpPortTaken(ports[i], kStartTimeoutMs)) {
      err = "the daemon does not serve UDP port " + std::to_string(ports[i]);
      return nullptr;
    }
    // Each port gets its own channel, in order: with three ports, 0x40, 0x41 and 0x42.
    r->eps.push_back(endpoint::udp(ports[i], framing::host, static_cast<uint8_t>(kFirstChannel + i)));
    // Kept in step with `eps`: one sequence entry per endpoint, at the same index.
    r->seqs.push_back(0);
  }
  return r;
}

std::unique_ptr<relay> startSocat(const relayPlan& plan, const scratchDir& dir,
                                  const std::string& tag, std::string& err) {
  auto r = std::make_unique<relay>();
  r->name = "socat";
  const std::string pts = startSim(*r, plan, dir, tag, err);
  if (pts.empty()) return nullptr;
  const uint16_t port = freeUdpPorts(1)[0];
  // Without fork, socat takes the first sender as its peer and answers it from the port.
  r->proc = child({"socat", "UDP4-LISTEN:" + std::to_string(port) + ",reuseaddr",
                   pts + ",raw,echo=0,b921600"},
                  dir.file(tag + "-socat.log"), plan.socatSchedule);
  // A test datagram would not do here, as its sender would become socat's peer.
  if (!waitUdpPortTaken(port, kStartTimeoutMs)) {
    err = "socat does not serve UDP port " + std::to_string(port);
    return nullptr;
  }
  // socat passes bytes through unconverted, so this endpoint speaks the chip's framing, not the
  // host's.
  r->eps.push_back(endpoint::udp(port, framing::device, kFirstChannel));
  r->seqs.push_back(0);
  return r;
}

// No process is started besides the simulator: the endpoint opens the terminal itself.
std::unique_ptr<relay> startFloor(const relayPlan& plan, const scratchDir& dir,
                                  const std::string& tag, std::string& err) {
  auto r = std::make_unique<relay>();
  r->name = "pty";
  const std::string pts = startSim(*r, plan, dir, tag, err);
  if (pts.empty()) return nullptr;
  r->eps.push_back(endpoint::tty(pts, framing::device, kFirstChannel));
  if (!r->eps.back().ok()) {
    err = "cannot open " + pts;
    return nullptr;
  }
  r->seqs.push_back(0);
  return r;
}

}  // namespace duskvale::bench
