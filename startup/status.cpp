/*
 * Gathers what the daemon knows of itself, its chip and its ports into one set of facts, and turns
 * them into the reply to a status request. Readings of the serial line's byte counters come in
 * separately through sampleLine, which keeps the last two; facts works out the line's use from
 * their difference. A status asked for before two readings exist therefore carries no figure for
 * that use.
 */
#include "startup/status.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "health/counters.h"
#include "settings/config_text.h"
#include "settings/info.h"
#include "startup/query_socket.h"
#include "startup/version.h"

namespace duskvale {

namespace {

constexpr double kBitsPerByte = 10;  // 8N1: a start bit, 8 data bits, a stop bit

std::string listeningText(udpServer::listenState s) {
  switch (s) {
    case udpServer::listenState::listening:
      return "served";
    case udpServer::listenState::failed:
      return "cannot listen";
    case udpServer::listenState::notYet:
      break;
  }
  return "not yet listening";
}

std::string clientText(const udpAddress& a) {
  ipAddress address;
  std::memcpy(address.data(), a.sin6_addr.s6_addr, address.size());
  return addressText(address) + " port " + std::to_string(ntohs(a.sin6_port));
}

}  // namespace

std::string wallClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  // strftime returns 0 when the text does not fit, and the buffer's contents are then unspecified,
  // so they are not used.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return "";
  return buf;
}

statusReporter::statusReporter(const bridge& b, std::string name, std::string configPath,
                               std::string startedAt, clock::time_point started)
    : b_(b),
      name_(std::move(name)),
      configPath_(std::move(configPath)),
      startedAt_(std::move(startedAt)),
      started_(started) {}

// The counters are read before the lock is taken, so mu_ is held only while the two readings shift
// along.
void statusReporter::sampleLine(clock::time_point now) {
  const chipFigures c = readCounters(now).chip;
  mutexLock lock(mu_);
  before_ = last_;
  last_ = lineReading{now, c.bytesToChip, c.bytesFromChip};
}

statusFacts statusReporter::facts(clock::time_point now) {
  statusFacts s;
  s.daemon = {name_,      configPath_,   DUSKVALE_VERSION, static_cast<long>(::getpid()),
              startedAt_, now - started_};
  int32_t baud = 0;
  {
    // The baud rate is copied out so that infoMu is released before mu_ is taken below; the two
    // are never held together here.
    readerLock lock(infoMu);
    s.chip.device = info.myCOMPort;
    s.chip.found = info.ambeFound;
    baud = info.mySerialBaudRate;
  }
  s.chip.state = std::string(chipWatch::stateText(b_.control.chipState()));
  const deviceControl::identity id = b_.control.chipIdentity();
  s.chip.productId = id.productId;
  s.chip.version = id.version;
  {
    mutexLock lock(mu_);
    // A later second reading and a positive baud rate keep the capacity above zero for the
    // divisions.
    if (last_ && before_ && last_->at > before_->at && baud > 0) {
      const double seconds = std::chrono::duration<double>(last_->at - before_->at).count();
      // At 460800 baud over 5 s this is 230400 bytes, so 57600 bytes sent to the chip give a use
      // of 0.25.
      const double capacity = seconds * baud / kBitsPerByte;  // bytes each way
      s.chip.useToChip = static_cast<double>(last_->toChip - before_->toChip) / capacity;
      s.chip.useFromChip = static_cast<double>(last_->fromChip - before_->fromChip) / capacity;
      s.chip.over = std::chrono::duration_cast<std::chrono::seconds>(last_->at - before_->at);
    }
  }
  // Servers are numbered from 1 and the ports array from 0: ports[0] describes server 1.
  for (size_t i = 0; i < s.ports.size(); ++i) {
    const udpServer& u = b_.hosts.server(static_cast<int>(i + 1));
    statusFacts::portPart& p = s.ports[i];
    p.channel = u.channel;
    p.server = u.name;
    p.port = u.port;
    p.listening = listeningText(u.listenOutcome());
    if (const std::optional<udpAddress> c = u.client()) p.client = clientText(*c);
    p.rate = rateOf(u.channel);
    p.gainIn = u.gainIn();
    p.gainOut = u.gainOut();
  }
  return s;
}

// The match is exact, so "status" with a trailing newline or space counts as unknown.
std::string statusReporter::answer(std::string_view request) {
  if (request != "status") return unknownRequestText(request);
  const clock::time_point now = clock::now();
  return queryText(facts(now), readCounters(now), now);
}

}  // namespace duskvale
