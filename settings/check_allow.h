// The configuration check's part on the allow list (SECURITY.allowfrom): addresses and subnets
// the daemon cannot use, subnets written with host bits, and a list that refuses every host.
//
// Start-up thread only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "settings/check_report.h"
#include "settings/info.h"

namespace duskvale {

// One allowfrom value `v` at line `lineNumber`, `name` being "SECURITY.allowfrom".
void checkAllowValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                     std::string_view v);

// The list as loaded: an error when values were given but none of them is usable.
void checkAllowList(checkNotes& notes, const std::vector<allowedNet>& allowed);

}  // namespace duskvale
