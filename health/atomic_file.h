// Replacing a file whole: a reader of the path sees the old contents or the new, never a part.
#pragma once

#include <string>
#include <string_view>

#include "settings/error.h"

namespace duskvale {

// Writes `text` to a new temporary file in the directory of `path` (".<name>.XXXXXX", so a
// collector that reads only "*.prom" skips it), makes it readable by all (0644), and renames
// it over `path`. The file is not flushed to the disk: it is meant for a runtime directory in
// memory (/run), where only the whole-or-nothing swap matters. On failure the temporary file
// is removed and the error names the path: "cannot write /run/duskvale/metrics.prom: no space
// left on device". Any thread; two writers of one path leave one of the two texts whole.
failure writeFileAtomically(const std::string& path, std::string_view text);

}  // namespace duskvale
