#include "settings/config_text.h"

#include <arpa/inet.h>

#include <cstring>

namespace duskvale {

namespace {

// Whether `c`, one whole character of 1 to 3 bytes, is white space.
bool isSpaceChar(std::string_view c) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(c[i]); };
  switch (c.size()) {
    case 1:
      return b(0) == ' ' || (b(0) >= '\t' && b(0) <= '\r');
    case 2:  // U+0085, U+00A0
      return b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0);
    case 3:
      if (b(0) == 0xE1) return b(1) == 0x9A && b(2) == 0x80;  // U+1680
      if (b(0) == 0xE3) return b(1) == 0x80 && b(2) == 0x80;  // U+3000
      if (b(0) != 0xE2) return false;
      if (b(1) == 0x81) return b(2) == 0x9F;  // U+205F
      // U+2000..U+200A, U+2028, U+2029, U+202F
      return b(1) == 0x80 &&
             ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF);
    default:
      return false;
  }
}

// Length in bytes of the white space character that `s` starts with (or ends with), else 0.
size_t leadingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceChar(s.substr(0, n))) return n;
  }
  return 0;
}

size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (isSpaceChar(s.substr(s.size() - n))) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<int32_t> parsePort(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 2147483648LL) return std::nullopt;  // beyond every 32-bit value; stop before overflow
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return std::nullopt;
  return static_cast<int32_t>(v);
}

// glibc's inet_pton is exactly as strict as the file's address rule: no leading zeros in an
// IPv4 field, no zone, nothing but the standard forms.
std::optional<ipAddress> parseAddress(const std::string& s) {
  // inet_pton stops at a NUL byte; the value in the file does not, so it is no address.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  ipAddress a{};
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), a.data()) != 1) return std::nullopt;
    return a;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
  a[10] = 0xFF;
  a[11] = 0xFF;
  std::memcpy(a.data() + 12, &v4, 4);
  return a;
}

std::string addressText(const ipAddress& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(a.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, a.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, a.data(), text, sizeof text);
  }
  return text;
}

std::string printable(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool isMapped(const ipAddress& a) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::memcmp(a.data(), kMapped, sizeof kMapped) == 0;
}

// A prefix length: 1 to 3 decimal digits, no leading zero but for "0" itself.
std::optional<unsigned> parsePrefix(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<allowedNet> parseAllowed(std::string_view s, bool* hostBitsSet) {
  const size_t slash = s.find('/');
  const std::optional<ipAddress> a = parseAddress(std::string(s.substr(0, slash)));
  if (!a) return std::nullopt;
  if (hostBitsSet != nullptr) *hostBitsSet = false;
  if (slash == std::string_view::npos) return allowedNet(*a);
  const std::optional<unsigned> prefix = parsePrefix(s.substr(slash + 1));
  // Written in IPv4 form, the prefix counts IPv4 bits.
  const bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  if (!prefix || *prefix > (v4 ? 32u : 128u)) return std::nullopt;
  const allowedNet n(*a, v4 ? 96 + *prefix : *prefix);
  if (hostBitsSet != nullptr) *hostBitsSet = n.address != *a;
  return n;
}

std::string allowedProblem(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos || !parseAddress(std::string(s.substr(0, slash)))) {
    return {};
  }
  const bool v4 = s.substr(0, slash).find(':') == std::string_view::npos;
  return v4 ? "the prefix length is no number from 0 to 32"
            : "the prefix length is no number from 0 to 128";
}

std::string allowedText(const allowedNet& n) {
  const std::string address = addressText(n.address);
  if (n.prefix == 128) return address;
  if (isMapped(n.address) && n.prefix >= 96) return address + "/" + std::to_string(n.prefix - 96);
  return address + "/" + std::to_string(n.prefix);
}

}  // namespace duskvale
