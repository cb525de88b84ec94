// The configuration check's part on each key's value, line by line: what the daemon's reader
// would skip without a word (a port that is no number, a debug value other than 0 or 1, a
// priority out of range, an address it cannot use).
//
// Start-up thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "settings/check_report.h"

namespace duskvale {

// The value `v` of the known key `key` at line `lineNumber`, `name` being SECTION.key.
void checkValue(checkNotes& notes, size_t lineNumber, const std::string& name, std::string_view key,
                std::string_view v);

}  // namespace duskvale
