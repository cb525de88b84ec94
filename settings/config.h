// The configuration reader: reads the INI-style file once at start-up into `info`.
#pragma once

#include <string>

#include "settings/error.h"

namespace duskvale {

// Reads the file at `path` into `info` (each assignment under the write lock of infoMu).
// Fails only when the file cannot be opened or read, or holds a line longer than 65535 bytes;
// everything it does not understand is skipped.
failure parseConfig(const std::string& path);

}  // namespace duskvale
