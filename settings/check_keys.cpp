/*
 * Answers from two fixed tables whether a section or key is known, by exact comparison, and which
 * known one lies nearest to a word that is not. The nearest is found by measuring the edit
 * distance to each entry in turn and keeping the smallest.
 */
#include "settings/check_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

namespace duskvale {

namespace {

struct knownKey {
  std::string_view section;
  std::string_view key;
};

// sectionOfKey stops at the first match, so a key listed under two sections would be found only
// under the earlier one.
constexpr knownKey kKeys[] = {
    {"LOG", "debug"},          {"LOG", "logfile"},          {"SERIAL", "comport"},
    {"SECURITY", "allowfrom"}, {"DUSKVALE", "udpport1"},    {"DUSKVALE", "udpport2"},
    {"DUSKVALE", "udpport3"},  {"DUSKVALE", "bindaddress"}, {"DUSKVALE", "rtpriority"},
    {"LOG", "maxsize"},
};
constexpr std::string_view kSections[] = {"LOG", "SERIAL", "SECURITY", "DUSKVALE"};

// Words longer than this are compared by their first bytes only: a line may be 64 KiB long,
// and the distance costs the product of the two lengths.
constexpr size_t kCompared = 64;

// Levenshtein distance in a single row: before step i, row[j] is the cost of turning the first i -
// 1 bytes of `a` into the first j of `b`. "udpprot1" to "udpport1" costs 2, one substitution each
// for the swapped letters.
size_t editDistance(std::string_view a, std::string_view b) {
  a = a.substr(0, kCompared);
  b = b.substr(0, kCompared);
  std::array<size_t, kCompared + 1> row{};
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it is saved before being overwritten.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool isKnownSection(std::string_view section) {
  return std::find(std::begin(kSections), std::end(kSections), section) != std::end(kSections);
}

std::optional<std::string_view> sectionOfKey(std::string_view key) {
  for (const knownKey& k : kKeys) {
    if (k.key == key) return k.section;
  }
  return std::nullopt;
}

std::string nearestKey(std::string_view word) {
  const knownKey* best = &kKeys[0];
  size_t bestDistance = SIZE_MAX;
  for (const knownKey& k : kKeys) {
    const size_t d = editDistance(word, k.key);
    // Strictly less, so the earlier entry wins a tie. No distance is too great: an empty word
    // gives LOG.debug, the shortest key, at 5.
    if (d < bestDistance) {
      best = &k;
      bestDistance = d;
    }
  }
  return std::string(best->section) + "." + std::string(best->key);
}

std::string nearestSection(std::string_view word) {
  std::string_view best = kSections[0];
  size_t bestDistance = SIZE_MAX;
  for (std::string_view s : kSections) {
    const size_t d = editDistance(word, s);
    if (d < bestDistance) {
      best = s;
      bestDistance = d;
    }
  }
  return std::string(best);
}

}  // namespace duskvale
