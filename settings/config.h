// The configuration reader: reads the INI-style file once at start-up into `info`.
#pragma once

#include <string>
#include <vector>

#include "settings/error.h"
#include "settings/info.h"

namespace duskvale {

// Reads the file at `path` into `info` (each assignment under the write lock of infoMu).
// Fails only when the file cannot be opened or read, or holds a line longer than 65535 bytes;
// everything it does not understand is skipped. The allowfrom values that are neither an IP
// address nor a subnet (settings/config_text.h) are left out of the allow list and, when `unusable` is given, appended to it; when there are
// allowfrom values but none is usable, the allow list accepts nobody (kNoSender).
failure parseConfig(const std::string& path, std::vector<std::string>* unusable = nullptr);

// As parseConfig, into `into`, a record of the caller's own (no lock is taken): the keys of the
// file are assigned over what `into` holds. On a failure the keys read before it stay assigned
// and `into.allowedIPs` is left as it was.
failure readConfig(const std::string& path, infoState& into,
                   std::vector<std::string>* unusable = nullptr);

// Copies the fields that the configuration file sets (the serial device, the ports, the debug
// switch and log file, the allow list, the bind address, the real-time priority) from `from` to
// `to`; the fields the running daemon sets (the chip found, the rates, the current channel) and
// the baud rate are left alone.
void takeFileSettings(infoState& to, const infoState& from);

}  // namespace duskvale
