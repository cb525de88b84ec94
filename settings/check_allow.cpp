#include "settings/check_allow.h"

#include <optional>

#include "settings/config_text.h"

namespace duskvale {

// A value the daemon cannot use is left out; a subnet written with host bits set is used
// without them, which is said, since "192.168.1.7/24" may have meant the single address.
void checkAllowValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                     std::string_view v) {
  bool hostBits = false;
  if (const std::optional<allowedNet> n = parseAllowed(v, &hostBits)) {
    if (hostBits) {
      notes.warn(lineNumber, name + " = " + quotedValue(v) +
                                 " has host bits set below its prefix: taken as " +
                                 allowedText(*n));
    }
    return;
  }
  const std::string problem = allowedProblem(v);
  if (!problem.empty()) {
    notes.warn(lineNumber, name + " = " + quotedValue(v) + ": " + problem + ": ignored");
    return;
  }
  notes.warn(lineNumber,
             name + " = " + quotedValue(v) +
                 " is not an IP address or subnet (no names, leading zeros or zones): ignored");
}

void checkAllowList(checkNotes& notes, const std::vector<allowedNet>& allowed) {
  if (allowed.size() == 1 && allowed[0] == kNoSender) {
    notes.fail("No usable SECURITY.allowfrom address: every host is refused");
  }
}

}  // namespace duskvale
