// The configuration reader: reads the INI-style file once at start-up into `info`.
#pragma once

#include <string>
#include <vector>

#include "settings/error.h"

namespace duskvale {

// Reads the file at `path` into `info` (each assignment under the write lock of infoMu).
// Fails only when the file cannot be opened or read, or holds a line longer than 65535 bytes;
// everything it does not understand is skipped. The allowfrom values that are neither an IP
// address nor a subnet (settings/config_text.h) are left out of the allow list and, when `unusable` is given, appended to it; when there are
// allowfrom values but none is usable, the allow list accepts nobody (kNoSender).
failure parseConfig(const std::string& path, std::vector<std::string>* unusable = nullptr);

}  // namespace duskvale
