/*
 * Runs tables of inputs and expected results through the text rules for trimming, letter case,
 * port numbers, addresses and allow-list entries. Failures print the input concerned, so a broken
 * rule shows which value broke it. The allow-list tests lean on the other functions: entries made
 * by parseAllowed are compared through allowedText, and senders come from parseAddress before the
 * entry's matches is asked about them.
 */
#include "settings/config_text.h"

#include <gtest/gtest.h>

namespace duskvale {
namespace {

TEST(TrimSpaceTest, RemovesEveryUnicodeWhiteSpaceAtBothEnds) {
  const char* spaces[] = {
      " ",
      "\t",
      "\n",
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
      "\xE3\x80\x80",
  };
  for (const char* sp : spaces) {
    // Two copies in front make the leading trim loop run more than once, and the copy before "b"
    // must survive because trimming stops at the first character that is not white space.
    std::string s = std::string(sp) + sp + "a " + sp + "b" + sp;
    EXPECT_EQ(trimSpace(s), std::string("a ") + sp + "b") << testing::PrintToString(sp);
  }
}

// Several rows sit just outside the accepted ranges: U+200B follows U+200A, the last of that run
// of spaces, and 0x1C to 0x1F lie between carriage return and space. In the " \t " row the leading
// loop consumes everything, so the trailing loop starts on an empty view.
TEST(TrimSpaceTest, KeepsWhatIsNotWhiteSpace) {
  struct {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF[LOG]", "\xEF\xBB\xBF[LOG]"},  // byte-order mark U+FEFF
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero-width space U+200B
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},
      {"\xE2\x80\xAE"
       "x",
       "\xE2\x80\xAE"
       "x"},               // U+202E, next to U+202F
      {"x\xC2", "x\xC2"},  // a cut-off NBSP is no space
      {"\xA0x", "\xA0x"},  // nor is its second byte alone
      {"\x1C"
       "x\x1F",
       "\x1C"
       "x\x1F"},  // ASCII separators are not space
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// The UTF-8 bytes of é and É fall outside the ASCII letter ranges, so neither letter may turn into
// the other.
TEST(CaseTest, ChangesAsciiLettersOnly) {
  EXPECT_EQ(asciiUpper("dUskVale 1=x\xC3\xA9"), "DUSKVALE 1=X\xC3\xA9");
  EXPECT_EQ(asciiLower("UdpPort1 \xC3\x89"), "udpport1 \xC3\x89");
}

// 2147483648 and -2147483648 both get through the digit loop, which stops only above 2147483648;
// the sign applied afterwards makes the negative one fit and the positive one fail. 70000 is
// accepted because the limit is the 32-bit range, not the range of UDP ports. Leading zeros keep
// the running value at 0, so a long row of them cannot overflow.
TEST(ParsePortTest, SignedDecimalWithin32Bits) {
  struct {
    const char* in;
    std::optional<int32_t> out;
  } cases[] = {
      {"2460", 2460},
      {"+2460", 2460},
      {"080", 80},
      {"-1", -1},
      {"0", 0},
      {"70000", 70000},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"000000000000000000002462", 2462},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0x99C", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"12 34", std::nullopt},
      {"1e3", std::nullopt},
      {"2460 ; port", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.in), c.out) << c.in;
}

// Builds the expected 16 bytes by hand, without parseAddress: mapped(192, 168, 1, 10) ends in FF
// FF C0 A8 01 0A.
ipAddress mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

TEST(ParseAddressTest, StrictIPv4AndIPv6Text) {
  ipAddress loop6{};
  loop6[15] = 1;
  ipAddress doc6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01};
  struct {
    const char* in;
    std::optional<ipAddress> out;
  } cases[] = {
      {"127.0.0.1", mapped(127, 0, 0, 1)},
      {"0.0.0.0", mapped(0, 0, 0, 0)},
      {"255.255.255.255", mapped(255, 255, 255, 255)},
      {"192.168.1.10", mapped(192, 168, 1, 10)},
      {"::ffff:192.168.1.10", mapped(192, 168, 1, 10)},
      {"::FFFF:c0a8:10a", mapped(192, 168, 1, 10)},
      {"::1", loop6},
      {"2001:db8::1", doc6},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", doc6},
      {"::", ipAddress{}},
      // leading zeros in an IPv4 field, also inside an IPv6 tail
      {"192.168.01.10", std::nullopt},
      {"010.0.0.1", std::nullopt},
      {"::ffff:192.168.01.10", std::nullopt},
      // zone suffixes
      {"fe80::1%eth0", std::nullopt},
      {"fe80::1%1", std::nullopt},
      // not the standard forms
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"127.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::1", std::nullopt},
      {":1::2", std::nullopt},
      {"[::1]", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAddress(c.in), c.out) << c.in;
  // An address followed by a NUL byte and more text is not an address.
  EXPECT_EQ(parseAddress(std::string("127.0.0.1\0junk", 14)), std::nullopt);
  // The explicit length 4 keeps the trailing NUL in the string; built from the literal alone it
  // would be "::1", a valid address.
  EXPECT_EQ(parseAddress(std::string("::1\0", 4)), std::nullopt);
}

// A subnet's prefix counts IPv4 bits when the address is written in IPv4 form; host bits are
// cleared and said; a single address must match in every bit.
TEST(ParseAllowedTest, SubnetsAndSingleAddresses) {
  struct {
    const char* in;
    const char* held;  // allowedText of the entry; null for a value that gives nothing
    bool hostBits;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.0/24", false},
      {"192.168.1.77/24", "192.168.1.0/24", true},
      {"10.1.2.3/0", "0.0.0.0/0", true},
      {"10.1.2.3/32", "10.1.2.3", false},
      {"10.1.2.3", "10.1.2.3", false},
      {"fd00::/8", "fd00::/8", false},
      {"fd12:3456::1/16", "fd12::/16", true},
      {"::/0", "::/0", false},
      {"2001:db8::1/128", "2001:db8::1", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},  // the IPv6 form counts IPv6 bits
      {"192.168.1.0/33", nullptr, false},
      {"fd00::/129", nullptr, false},
      {"192.168.1.0/024", nullptr, false},
      {"192.168.1.0/", nullptr, false},
      {"192.168.1.0/-1", nullptr, false},
      {"192.168.1.0/+8", nullptr, false},
      {"192.168.1.0/8/8", nullptr, false},
      {"192.168.1.0/ 8", nullptr, false},
      {"192.168.01.0/24", nullptr, false},
      {"fe80::1%eth0/64", nullptr, false},
      {"/24", nullptr, false},
      {"localhost/8", nullptr, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected flag, so a parseAllowed that never wrote it would
    // fail the comparison below.
    bool hostBits = !c.hostBits;
    const std::optional<allowedNet> n = parseAllowed(c.in, &hostBits);
    // The flag is not compared for a rejected value: parseAllowed leaves it untouched when the
    // address is bad and sets it to false when only the prefix is.
    if (c.held == nullptr) {
      EXPECT_EQ(n, std::nullopt) << c.in;
      continue;
    }
    ASSERT_TRUE(n) << c.in;
    EXPECT_EQ(allowedText(*n), c.held) << c.in;
    EXPECT_EQ(hostBits, c.hostBits) << c.in;
  }
  EXPECT_EQ(allowedProblem("10.0.0.0/33"), "the prefix length is no number from 0 to 32");
  EXPECT_EQ(allowedProblem("fd00::/x"), "the prefix length is no number from 0 to 128");
  EXPECT_EQ(allowedProblem("localhost/8"), "");
}

// Senders arrive in 16-byte form, IPv4 ones v4-mapped: an IPv4 subnet matches them and never an
// IPv6 sender, even /0.
TEST(ParseAllowedTest, WhichSendersAnEntryLetsIn) {
  struct {
    const char* entry;
    const char* sender;
    bool in;
  } cases[] = {
      {"192.168.1.0/24", "192.168.1.200", true},
      {"192.168.1.0/24", "::ffff:192.168.1.1", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.128", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"fd00::/8", "fd12:3456::9", true},
      {"fd00::/8", "fe00::1", false},
      {"fd00::/8", "::ffff:253.0.0.1", false},
      {"::/0", "10.0.0.1", true},
      {"10.0.0.7", "10.0.0.7", true},
      {"10.0.0.7", "10.0.0.6", false},
      {"2001:db8::1", "2001:db8::1", true},
      {"2001:db8::1", "2001:db8::1:0", false},
  };
  for (const auto& c : cases) {
    const std::optional<allowedNet> n = parseAllowed(c.entry);
    const std::optional<ipAddress> sender = parseAddress(c.sender);
    // Ends the test if either text failed to parse, since both optionals are dereferenced next.
    ASSERT_TRUE(n && sender) << c.entry << " " << c.sender;
    EXPECT_EQ(n->matches(sender->data()), c.in) << c.entry << " " << c.sender;
  }
}

}  // namespace
}  // namespace duskvale
