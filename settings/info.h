// The process-wide settings record `info` and its readers-writer lock `infoMu`.
//
// The record exists with its defaults before anything runs. The configuration reader fills it
// at start-up; afterwards device control writes `ambeFound` and `currentChannel` and host
// control writes the rate slots. Rules for every user:
//   - read: take infoMu shared, copy what you need, release;
//   - write: take infoMu exclusive, assign, release;
//   - never hold infoMu across input or output, and request no other lock while holding it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "packet/packet.h"
#include "settings/mutex.h"

namespace duskvale {

// An IP address in 16-byte form; an IPv4 address is held as its IPv4-mapped IPv6 address
// (::ffff:a.b.c.d), so one comparison serves both families.
using ipAddress = std::array<uint8_t, 16>;

// The 12 opaque bytes of the chip's rate-parameter field for one channel.
using rateSlot = std::array<uint8_t, 12>;
inline constexpr rateSlot kDefaultRate = {0x01, 0x30, 0x07, 0x63, 0x40, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x48};

// The real-time priority of the threads that carry packets (key DUSKVALE.rtpriority): 0 leaves
// them at normal priority. Above 0 they run under SCHED_RR at this priority, which stays below
// the kernel's threaded interrupt handlers (SCHED_FIFO 50) so that the UART's and the network
// card's interrupts are never held up by voice.
inline constexpr int32_t kDefaultRTPriority = 20;
inline constexpr int32_t kMaxRTPriority = 49;

// The unspecified address (::), which no datagram carries as its source.
inline constexpr ipAddress kNoSender{};

// One entry of the allow list: a single address, or a subnet written as address/prefix. The
// prefix counts bits of the 16-byte form, so an IPv4 subnet /n is held as /(96 + n) of its
// mapped form and matches IPv4 senders, which arrive v4-mapped, and nothing else. The mask is
// worked out once, when the entry is made, and the address is held with its host bits cleared,
// so the test of a sender is two masked 64-bit compares: no allocation, no branch per byte.
struct allowedNet {
  ipAddress address{};  // host bits cleared
  ipAddress mask{};     // `prefix` leading one bits
  uint8_t prefix = 0;   // 0..128, of the 16-byte form

  allowedNet() = default;
  // A single address: every bit must match. Implicit, so that a list of addresses is a list of
  // entries.
  allowedNet(const ipAddress& a);  // NOLINT(google-explicit-constructor)
  // `a` with its first `bits` (at most 128) bits kept.
  allowedNet(const ipAddress& a, unsigned bits);

  // Whether the 16 bytes at `source` fall in this entry.
  bool matches(const uint8_t* source) const {
    uint64_t s[2], m[2], a[2];
    std::memcpy(s, source, sizeof s);
    std::memcpy(m, mask.data(), sizeof m);
    std::memcpy(a, address.data(), sizeof a);
    return ((s[0] & m[0]) ^ a[0]) == 0 && ((s[1] & m[1]) ^ a[1]) == 0;
  }
  bool operator==(const allowedNet&) const = default;
};

// The debug log's size bound in MiB (key LOG.maxsize) when none is set: a few minutes of three
// live hosts (docs/performance.md has the rate), and the file before it, renamed to
// "<logfile>.old", as much again.
inline constexpr int32_t kDefaultLogMaxMiB = 64;
inline constexpr int32_t kMaxLogMiB = 1 << 20;  // a TiB: no card holds more

struct infoState {
  std::string myCOMPort;               // serial device path; key SERIAL.comport
  int32_t mySerialBaudRate = 921600;   // fixed; no key sets it
  bool ambeFound = false;              // the chip has sent a product-ID reply
  int32_t udpPort1 = 2460;             // udpServer1, channel 0x40
  int32_t udpPort2 = 2461;             // udpServer2, channel 0x41
  int32_t udpPort3 = 2462;             // udpServer3, channel 0x42
  rateSlot ratep1 = kDefaultRate;      // rate slot of channel 0x40
  rateSlot ratep2 = kDefaultRate;      // rate slot of channel 0x41
  rateSlot ratep3 = kDefaultRate;      // rate slot of channel 0x42
  bool debug = false;                  // debug log on; key LOG.debug
  std::string logfile = "/var/log/Duskvale.log";
  // Key LOG.maxsize: the size in MiB past which the debug log is rotated, 0 for no bound; a
  // value that is no whole number from 0 to kMaxLogMiB is ignored.
  int32_t logMaxMiB = kDefaultLogMaxMiB;
  // Empty: every sender is accepted. A list that holds only kNoSender (as a single address, which
  // no datagram carries) accepts nobody: that is
  // what a configuration gets whose allowfrom values are all unusable, since the operator
  // asked for a restriction and accepting everyone would quietly ignore it.
  std::vector<allowedNet> allowedIPs;
  uint8_t currentChannel = kChannel0;  // channel the chip's control replies belong to
  // The local address the channel servers listen on, as the file writes it; key
  // DUSKVALE.bindaddress. Empty: every local address, IPv4 and IPv6.
  std::string bindAddress;
  // Key DUSKVALE.rtpriority: 0 (normal priority) to kMaxRTPriority; any other value is ignored.
  int32_t rtPriority = kDefaultRTPriority;
};

// The one settings record and its lock. Both live as long as the process. Every field of
// `info` is read with infoMu held shared and written with it held exclusively; the
// compiler checks it in a clang build with -Wthread-safety.
extern sharedMutex infoMu;
extern infoState info GUARDED_BY(infoMu);

// The rate slot of channel `ch` (0x40, 0x41, 0x42) inside `s`; none for any other byte. The
// one way to a channel's slot: host control stores into it, device control restores from it.
rateSlot* rateSlotOf(infoState& s, uint8_t ch);
// A copy of channel `ch`'s rate in `info`, as this thread's copies hold it (settings/live.h: as
// new as the last write); the start rate for any other byte. Defined in live.cpp.
rateSlot rateOf(uint8_t ch) EXCLUDES(infoMu);

}  // namespace duskvale
