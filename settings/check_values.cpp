/*
 * Judges one value by its key and adds a warning when the daemon would not use it as written; an
 * acceptable value, or a key without a branch, adds nothing here.
 */
#include "settings/check_values.h"

#include <optional>

#include "settings/check_allow.h"
#include "settings/check_udp.h"
#include "settings/config_text.h"
#include "settings/info.h"

namespace duskvale {

void checkValue(checkNotes& notes, size_t lineNumber, const std::string& name, std::string_view key,
                std::string_view v) {
  if (key == "debug") {
    if (v != "0" && v != "1") {
      notes.warn(lineNumber, name + " = " + quotedValue(v) +
                                 ": only 1 turns the debug log on, anything else turns it off");
    }
  } else if (key.substr(0, 7) == "udpport") {
    // The prefix match lets the three ports share a branch; it would also take "udpport9", so
    // unknown keys must be ruled out before the call.
    checkPortValue(notes, lineNumber, name, v);
  } else if (key == "rtpriority") {
    // Empty when the text is no number, hence tested before it is dereferenced. The reader in
    // config.cpp applies the same limits, so both must change together.
    const std::optional<int32_t> priority = parsePort(v);
    if (!priority || *priority < 0 || *priority > kMaxRTPriority) {
      notes.warn(lineNumber, name + " = " + quotedValue(v) + " is not a whole number from 0 to " +
                                 std::to_string(kMaxRTPriority) +
                                 " (50 and above would hold up the kernel's interrupt threads): "
                                 "ignored, the priority stays as it was");
    }
  } else if (key == "maxsize") {
    // 0 passes, while "64M" does not parse and is reported.
    const std::optional<int32_t> mib = parsePort(v);
    if (!mib || *mib < 0 || *mib > kMaxLogMiB) {
      notes.warn(lineNumber, name + " = " + quotedValue(v) +
                                 " is not a whole number of MiB from 0 (no bound) to " +
                                 std::to_string(kMaxLogMiB) +
                                 ": ignored, the bound stays as it was");
    }
  } else if (key == "allowfrom") {
    checkAllowValue(notes, lineNumber, name, v);
  } else if (key == "bindaddress") {
    checkBindValue(notes, lineNumber, name, v);
  }
}

}  // namespace duskvale
