#include "packet/reassembler.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace duskvale {
namespace {

using bytes = std::vector<uint8_t>;

bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet of `total` bytes: start byte, length field total - 4, `type`, then `fill` repeated.
bytes packetOf(size_t total, uint8_t type, uint8_t fill = 0x5A) {
  bytes p(total, fill);
  p[0] = kStartByte;
  p[1] = static_cast<uint8_t>((total - 4) >> 8);
  p[2] = static_cast<uint8_t>((total - 4) & 0xFF);
  p[3] = type;
  return p;
}

// What a reassembler gave and what it is left with.
struct outcome {
  std::vector<bytes> packets;
  uint64_t discarded = 0;
  size_t held = 0;
};

template <class R>
outcome after(const R& r, std::vector<bytes> packets) {
  return {std::move(packets), r.discarded(), r.held()};
}

// `stream` through push(), one byte at a time.
template <class R>
outcome pushed(const bytes& stream) {
  R r;
  std::vector<bytes> got;
  for (uint8_t b : stream) {
    std::span<const uint8_t> p = r.push(b);
    if (!p.empty()) got.emplace_back(p.begin(), p.end());
  }
  return after(r, std::move(got));
}

// `stream` through feed(), in runs of `run` bytes (0: all at once).
template <class R>
outcome fed(const bytes& stream, size_t run) {
  R r;
  std::vector<bytes> got;
  std::span<const uint8_t> rest(stream);
  while (!rest.empty()) {
    const size_t n = run == 0 ? rest.size() : std::min(run, rest.size());
    r.feed(rest.first(n),
           [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
    rest = rest.subspan(n);
  }
  return after(r, std::move(got));
}

// Each datagram through startDatagram() and push(), or through feedDatagram().
outcome datagramsPushed(const std::vector<bytes>& datagrams) {
  hostReassembler r;
  std::vector<bytes> got;
  for (const bytes& d : datagrams) {
    r.startDatagram(d);
    for (uint8_t b : d) {
      std::span<const uint8_t> p = r.push(b);
      if (!p.empty()) got.emplace_back(p.begin(), p.end());
    }
  }
  return after(r, std::move(got));
}

outcome datagramsFed(const std::vector<bytes>& datagrams) {
  hostReassembler r;
  std::vector<bytes> got;
  for (const bytes& d : datagrams) {
    r.feedDatagram(d, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
  }
  return after(r, std::move(got));
}

void expectSame(const outcome& got, const outcome& want) {
  EXPECT_EQ(got.packets, want.packets);
  EXPECT_EQ(got.discarded, want.discarded);
  EXPECT_EQ(got.held, want.held);
}

size_t sizeOf(const std::vector<bytes>& parts) {
  size_t n = 0;
  for (const bytes& p : parts) n += p.size();
  return n;
}

const bytes kChannelOnly = {0x61, 0x00, 0x01, 0x00, 0x40};
const bytes kProductId = {0x61, 0x00, 0x01, 0x00, 0x30};
const bytes kRate = {0x61, 0x00, 0x02, 0x00, 0x0A, 0x01};

// ---------------------------------------------------------------------------------------------
// Chip side

struct chipCase {
  const char* name;
  bytes stream;
  outcome want;
};

std::vector<chipCase> chipCases() {
  const bytes longest = packetOf(kMaxReassembledPacket, kTypeControl, 0x61);  // length 326
  // Length 327: never completes. Its body holds start bytes and headers of its own, which are
  // only absorbed.
  bytes tooLong = packetOf(331, kTypeChannel);
  for (size_t i = 4; i < tooLong.size(); ++i) tooLong[i] = static_cast<uint8_t>(0x50 + i);
  return {
      {"stray byte before a packet", {0x00, 0x61, 0x00, 0x01, 0x00, 0x40}, {{kChannelOnly}, 1, 0}},
      {"stray bytes go one at a time", concat({{0x01, 0x02, 0x03}, kRate}), {{kRate}, 3, 0}},
      {"length high byte above 1 drops the header at its second byte",
       concat({{0x61, 0x05}, kRate}),
       {{kRate}, 2, 0}},
      {"start byte twice: both go, and the second one's packet up to the next start byte",
       concat({{0x61}, kRate, kProductId}),
       {{kProductId}, 2 + 5, 0}},
      {"two packets back to back", concat({kRate, kProductId}), {{kRate, kProductId}, 0, 0}},
      {"length 0 completes at the fourth byte",
       concat({{0x61, 0x00, 0x00, 0x00}, kRate}),
       {{{0x61, 0x00, 0x00, 0x00}, kRate}, 0, 0}},
      {"length 326 completes", longest, {{longest}, 0, 0}},
      {"length 327 never completes; the next start byte after 331 bytes does",
       concat({tooLong, kRate}),
       {{kRate}, 331, 0}},
      {"noise and a header too long, then two packets",
       concat({{0x00, 0x13, 0x61, 0x05}, kProductId, kRate}),
       {{kProductId, kRate}, 4, 0}},
      {"an unfinished packet is held",
       concat({kRate, {0x61, 0x00, 0x09, 0x00, 0x01}}),
       {{kRate}, 0, 5}},
  };
}

TEST(chipReassemblerTest, TurnsStreamsIntoPackets) {
  for (const chipCase& c : chipCases()) {
    SCOPED_TRACE(c.name);
    expectSame(pushed<chipReassembler>(c.stream), c.want);
    // Fed in one go and in runs, the same packets come out.
    for (size_t run : {size_t{0}, size_t{2}, size_t{3}, size_t{64}}) {
      SCOPED_TRACE("runs of " + std::to_string(run));
      expectSame(fed<chipReassembler>(c.stream, run), c.want);
    }
  }
}

TEST(chipReassemblerTest, StartsAfreshAfterReset) {
  chipReassembler r;
  for (uint8_t b : bytes{0x61, 0x00, 0x05}) EXPECT_TRUE(r.push(b).empty());
  r.reset();
  EXPECT_EQ(r.held(), 0u);
  EXPECT_EQ(r.discarded(), 3u);
  std::vector<bytes> got;
  r.feed(kRate, [&](std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); });
  EXPECT_EQ(got, std::vector<bytes>{kRate});
}

// The reader of the daemon's side of the line keeps the same rules with room for the 331 bytes
// of a 330-byte host data packet with its channel field.
TEST(chipReassemblerTest, TheLineReaderCompletesTheLongestPacketTheDaemonWrites) {
  const bytes longest = packetOf(kMaxPacket, kTypeChannel);
  expectSame(pushed<chipLineReassembler>(concat({longest, kRate})), {{longest, kRate}, 0, 0});
  expectSame(pushed<chipReassembler>(concat({longest, kRate})), {{kRate}, 331, 0});
  const bytes tooLong = packetOf(kMaxPacket + 1, kTypeChannel);
  expectSame(pushed<chipLineReassembler>(concat({tooLong, kRate})), {{kRate}, 332, 0});
}

// ---------------------------------------------------------------------------------------------
// Host side

struct hostCase {
  const char* name;
  std::vector<bytes> datagrams;
  outcome want;
};

std::vector<hostCase> hostCases() {
  const bytes longest = packetOf(kMaxReassembledPacket, kTypeChannel, 0x61);  // length 326
  bytes tooLong = packetOf(331, kTypeChannel);                                // length 327
  for (size_t i = 4; i < tooLong.size(); ++i) tooLong[i] = static_cast<uint8_t>(0x50 + i);
  const bytes type5 = {0x61, 0x00, 0x01, 0x05, 0x30};
  return {
      {"one packet", {kProductId}, {{kProductId}, 0, 0}},
      {"twice in one datagram",
       {concat({kProductId, kProductId})},
       {{kProductId, kProductId}, 0, 0}},
      {"split after the second byte", {{0x61, 0x00}, {0x01, 0x00, 0x30}}, {{kProductId}, 0, 0}},
      {"one stray byte takes the start byte with it", {concat({{0x00}, kProductId})}, {{}, 6, 0}},
      {"two stray bytes go as a pair", {concat({{0x00, 0x00}, kProductId})}, {{kProductId}, 2, 0}},
      {"a start byte twice goes as a pair",
       {concat({{0x61, 0x61}, kProductId})},
       {{kProductId}, 2, 0}},
      {"61 02 fails the header test", {concat({{0x61, 0x02}, kProductId})}, {{kProductId}, 2, 0}},
      {"length 0 completes at the fourth byte",
       {{0x61, 0x00, 0x00, 0x01}},
       {{{0x61, 0x00, 0x00, 0x01}}, 0, 0}},
      {"length 326 completes", {longest}, {{longest}, 0, 0}},
      {"length 327 never completes; a packet right after its 331st byte does",
       {concat({tooLong, kProductId})},
       {{kProductId}, 331, 0}},
      {"length 327 split over datagrams",
       {bytes(tooLong.begin(), tooLong.begin() + 200), bytes(tooLong.begin() + 200, tooLong.end()),
        kProductId},
       {{kProductId}, 331, 0}},
      {"an unknown type is still a packet",
       {concat({type5, kProductId})},
       {{type5, kProductId}, 0, 0}},
      {"an empty datagram changes nothing",
       {{0x61, 0x00}, {}, {0x01, 0x00, 0x30}},
       {{kProductId}, 0, 0}},
      // At a datagram's start a single stray byte left over goes; nothing else does.
      {"an odd stray datagram leaves nothing behind",
       {{0x01, 0x02, 0x03}, kProductId},
       {{kProductId}, 3, 0}},
      {"a start byte that ends a datagram is kept",
       {{0x01, 0x02, 0x61}, {0x00, 0x01, 0x00, 0x30}},
       {{kProductId}, 2, 0}},
      {"a header that ends a datagram is kept",
       {{0x61, 0x00, 0x01}, {0x00, 0x30}},
       {{kProductId}, 0, 0}},
      // A datagram that begins with a whole packet starts afresh.
      {"a packet shorter than its length field does not swallow the next",
       {{0x61, 0x00, 0x03, 0x00, 0x4B, 0x06}, kProductId},
       {{kProductId}, 6, 0}},
      {"a start byte left over does not take the next packet's down with it",
       {{0x01, 0x02, 0x61}, kProductId},
       {{kProductId}, 3, 0}},
      {"a continuation whose head is no packet a host may send still completes the partial",
       {{0x61, 0x00, 0x06, 0x00, 0x4B}, {0x61, 0x00, 0x01, 0x05, 0x30}},
       {{{0x61, 0x00, 0x06, 0x00, 0x4B, 0x61, 0x00, 0x01, 0x05, 0x30}}, 0, 0}},
      {"a continuation whose head declares more than the datagram holds still completes",
       {{0x61, 0x00, 0x06, 0x00}, {0x61, 0x00, 0x09, 0x00, 0x30, 0x30}},
       {{{0x61, 0x00, 0x06, 0x00, 0x61, 0x00, 0x09, 0x00, 0x30, 0x30}}, 0, 0}},
      {"inside a datagram stray bytes still go in pairs",
       {{0x01, 0x02}, concat({{0x03}, kProductId})},
       {{}, 2 + 6, 0}},
  };
}

TEST(hostReassemblerTest, TurnsDatagramsIntoPackets) {
  for (const hostCase& c : hostCases()) {
    SCOPED_TRACE(c.name);
    expectSame(datagramsPushed(c.datagrams), c.want);
    expectSame(datagramsFed(c.datagrams), c.want);
  }
}

// Byte by byte with no datagram in between, a stray byte
// keeps waiting for its pair.
TEST(hostReassemblerTest, WithoutDatagramsAStrayByteWaitsForItsPair) {
  expectSame(pushed<hostReassembler>(concat({{0x01, 0x02, 0x03}, kProductId})), {{}, 8, 0});
  expectSame(pushed<hostReassembler>(concat({{0x01, 0x02, 0x03, 0x04}, kProductId})),
             {{kProductId}, 4, 0});
}

// A host that sent one datagram of three stray bytes between speech packets: every packet sent
// after it, each in its own datagram, still gets through.
TEST(hostReassemblerTest, AnOddStrayDatagramDoesNotDeafenTheChannel) {
  const bytes speech = packetOf(kHostSpeechPacketSize, kTypeSpeech, 0x11);
  std::vector<bytes> datagrams(6, speech);
  datagrams.push_back({0x01, 0x02, 0x03});
  datagrams.insert(datagrams.end(), 12, speech);
  expectSame(datagramsFed(datagrams), {std::vector<bytes>(18, speech), 3, 0});
  expectSame(datagramsPushed(datagrams), {std::vector<bytes>(18, speech), 3, 0});

  // Taken as one stream, the stray byte pairs off every packet's start byte.
  bytes stream;
  for (const bytes& d : datagrams) stream.insert(stream.end(), d.begin(), d.end());
  EXPECT_EQ(fed<hostReassembler>(stream, 0).packets.size(), 6u);
}

// A packet split in two datagrams at every point (each piece at least 2 bytes, as a channel
// server never parses a 1-byte datagram), after nothing, after a packet, and after an odd stray
// datagram.
TEST(hostReassemblerTest, APacketSplitAcrossTwoDatagramsAtAnyPointIsReassembled) {
  for (const bytes& p : {kRate, packetOf(kHostSpeechPacketSize, kTypeSpeech, 0x33),
                         packetOf(kMaxReassembledPacket, kTypeChannel, 0x61)}) {
    for (size_t k = 2; k + 2 <= p.size(); ++k) {
      SCOPED_TRACE(std::to_string(p.size()) + " bytes split after " + std::to_string(k));
      const bytes head(p.begin(), p.begin() + static_cast<long>(k));
      const bytes tail(p.begin() + static_cast<long>(k), p.end());
      expectSame(datagramsFed({head, tail}), {{p}, 0, 0});
      expectSame(datagramsFed({kProductId, head, tail}), {{kProductId, p}, 0, 0});
      expectSame(datagramsFed({{0x01, 0x02, 0x03}, head, tail}), {{p}, 3, 0});
    }
    // Its start byte alone at the end of a datagram.
    const bytes tail(p.begin() + 1, p.end());
    expectSame(datagramsFed({concat({kProductId, {0x61}}), tail}), {{kProductId, p}, 0, 0});
    expectSame(datagramsFed({{0x00, 0x00, 0x61}, tail}), {{p}, 2, 0});
  }
}

// Datagrams of whole packets and stray bytes, in random order and number: every packet that
// begins a datagram comes out, and nothing comes out that was not sent. Neither the stray bytes
// nor the packets' bodies hold a start byte, so a packet shifted by a stray byte is thrown away
// whole and cannot pass for another.
TEST(hostReassemblerTest, EveryPacketThatBeginsADatagramComesOut) {
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto noStart = [&] {
    auto b = static_cast<uint8_t>(rng());
    return b == kStartByte ? uint8_t{0x60} : b;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<bytes> datagrams;
    std::vector<bytes> sent, heads;
    for (size_t d = 0, n = 1 + below(12); d < n; ++d) {
      bytes datagram;
      for (size_t part = 0, parts = 1 + below(4); part < parts; ++part) {
        if (below(3) == 0) {
          for (size_t i = 0, strays = 1 + below(3); i < strays; ++i) datagram.push_back(noStart());
          continue;
        }
        const size_t sizes[] = {4,
                                5,
                                6,
                                kHostSpeechPacketSize,
                                kMaxReassembledPacket,
                                4 + below(kMaxReassembledPacket - 3)};
        bytes p = packetOf(sizes[below(std::size(sizes))], static_cast<uint8_t>(below(3)));
        for (size_t i = 4; i < p.size(); ++i) p[i] = noStart();
        if (datagram.empty()) heads.push_back(p);
        sent.push_back(p);
        datagram.insert(datagram.end(), p.begin(), p.end());
      }
      datagrams.push_back(std::move(datagram));
    }
    const outcome got = datagramsFed(datagrams);
    auto next = got.packets.begin();
    for (const bytes& h : heads) {
      next = std::find(next, got.packets.end(), h);
      ASSERT_NE(next, got.packets.end()) << "a packet at the head of a datagram was lost";
      ++next;
    }
    for (const bytes& p : got.packets) {
      EXPECT_NE(std::find(sent.begin(), sent.end(), p), sent.end());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Both sides: the bulk path and the one-byte step agree

// A stream that visits every state: packets of every kind and size around the limits, stray
// bytes, start bytes in bursts, headers too long for the buffer, packets that never complete and
// packets cut short.
bytes randomStream(std::mt19937& rng) {
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  bytes s;
  while (s.size() < 3000) {
    switch (below(7)) {
      case 0:
        for (size_t i = 0, n = 1 + below(5); i < n; ++i) s.push_back(static_cast<uint8_t>(rng()));
        break;
      case 1:
        s.insert(s.end(), 1 + below(3), kStartByte);
        break;
      case 2:
        s.insert(s.end(), {kStartByte, static_cast<uint8_t>(2 + below(254))});
        break;
      case 3: {  // a packet cut short
        bytes p = packetOf(4 + below(400), static_cast<uint8_t>(below(4)));
        p.resize(1 + below(p.size()));
        s.insert(s.end(), p.begin(), p.end());
        break;
      }
      default: {
        const size_t sizes[] = {4,
                                5,
                                kHostSpeechPacketSize,
                                kDeviceSpeechPacketSize,
                                kMaxReassembledPacket,
                                kMaxPacket,
                                4 + below(508)};
        bytes p = packetOf(sizes[below(std::size(sizes))], static_cast<uint8_t>(below(4)));
        for (size_t i = 4; i < p.size(); ++i) {
          p[i] = below(16) == 0 ? kStartByte : static_cast<uint8_t>(rng());
        }
        s.insert(s.end(), p.begin(), p.end());
      }
    }
  }
  return s;
}

// Runs of every length that matters: single bytes, around the header, around the buffer, and
// random ones.
std::vector<size_t> runLengths(std::mt19937& rng) {
  return {1,
          2,
          3,
          4,
          5,
          7,
          64,
          kReassemblySize - 1,
          kReassemblySize,
          kReassemblySize + 1,
          1 + rng() % 1024,
          0};
}

TEST(reassemblersTest, BulkAndOneByteAtATimeGiveTheSamePackets) {
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    const bytes stream = randomStream(rng);
    SCOPED_TRACE("round " + std::to_string(round));
    const outcome chip = pushed<chipReassembler>(stream);
    const outcome line = pushed<chipLineReassembler>(stream);
    const outcome host = pushed<hostReassembler>(stream);
    // Every byte is in a packet, held or thrown away.
    for (const outcome* o : {&chip, &line, &host}) {
      EXPECT_EQ(sizeOf(o->packets) + o->discarded + o->held, stream.size());
    }
    for (size_t run : runLengths(rng)) {
      SCOPED_TRACE("runs of " + std::to_string(run));
      expectSame(fed<chipReassembler>(stream, run), chip);
      expectSame(fed<chipLineReassembler>(stream, run), line);
      expectSame(fed<hostReassembler>(stream, run), host);
      // The same runs as datagrams.
      std::vector<bytes> datagrams;
      for (size_t at = 0; at < stream.size(); at += run == 0 ? stream.size() : run) {
        const size_t end = run == 0 ? stream.size() : std::min(stream.size(), at + run);
        datagrams.emplace_back(stream.begin() + static_cast<long>(at),
                               stream.begin() + static_cast<long>(end));
      }
      const outcome byDatagram = datagramsPushed(datagrams);
      expectSame(datagramsFed(datagrams), byDatagram);
      EXPECT_EQ(sizeOf(byDatagram.packets) + byDatagram.discarded + byDatagram.held, stream.size());
    }
  }
}

}  // namespace
}  // namespace duskvale
