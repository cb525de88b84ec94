// The sections and keys a configuration file may hold, and the nearest of them to a word the
// file holds instead: for the check's lines on unknown keys and misspelt sections.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskvale {

// Whether `section` is one of the file's sections (upper case, as written: "LOG").
bool isKnownSection(std::string_view section);

// The section that holds `key`, or nothing for a key that is no key of the file.
std::optional<std::string_view> sectionOfKey(std::string_view key);

// The known key of the configuration nearest to `word` (lower case, by edit distance), written
// as SECTION.key; for unknown keys and misspelt sections.
std::string nearestKey(std::string_view word);
std::string nearestSection(std::string_view word);

}  // namespace duskvale
