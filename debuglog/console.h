// Console messages: one line per message on standard output.
//
// Standard output is usually a pipe (a service manager, a test), where C and C++ streams sit on
// their buffer until it fills; the daemon never exits normally, so every line goes straight to
// file descriptor 1 in one write, whole, from any thread.
#pragma once

#include <string_view>

namespace duskvale {

// Prints `text` and a newline.
void consoleLine(std::string_view text);

// Prints `label`, one space, `value` and a newline ("Product ID: AMBE3003F"). `value` is
// written byte for byte, without escaping.
void consoleLine(std::string_view label, std::string_view value);

}  // namespace duskvale
