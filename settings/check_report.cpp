/*
 * Decides whether a finished report passes and makes values from the file fit to print in its
 * lines. A report without lines passes.
 */
#include "settings/check_report.h"

#include <algorithm>

namespace duskvale {

namespace {

// Values longer than this are shown cut.
constexpr size_t kShownValue = 120;

}  // namespace

bool checkReport::passes() const {
  return std::none_of(lines.begin(), lines.end(), [](const line& l) {
    return l.level == severity::error || l.level == severity::unserved;
  });
}

std::string shownValue(std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < v.size() && i < kShownValue; ++i) {
    // Unsigned, because a plain char may be negative: bytes from 0x80 up would then count as
    // control bytes and index kHex below zero.
    const auto b = static_cast<unsigned char>(v[i]);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    } else {
      out += v[i];
    }
  }
  if (v.size() > kShownValue) out += "...";
  return out;
}

std::string quotedValue(std::string_view v) {
  return "\"" + shownValue(v) + "\"";
}

}  // namespace duskvale
