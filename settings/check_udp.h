// The configuration check's part on where the hosts reach the daemon: each UDP port's value,
// the three ports together and the bind address (whether it is an address, and this
// machine's). A channel whose port is out of range, or shared with another channel, or (for a
// packaged unit, whose user has no privilege) below the system's first unprivileged port, would
// never be served: an error, though the daemon serves the other channels.
//
// Start-up thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/check_report.h"
#include "settings/check_units.h"

namespace duskvale {

// One udpportN value `v` at line `lineNumber`, `name` being "DUSKVALE.udpportN".
void checkPortValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v);
// One bindaddress value.
void checkBindValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v);

// The line of the file that set each channel's port in effect; 0 for the built-in default.
using portLines = std::array<size_t, 3>;

// The channels' ports as loaded, udpport1 to udpport3; `unit` is the packaged unit that reads
// the file, if one does.
void checkPorts(checkNotes& notes, const std::array<int32_t, 3>& port, const portLines& lines,
                const std::optional<serviceUnit>& unit);
// The bind address as loaded (empty: every local address). A socket is bound to it, at a port
// of the system's choice, to tell whether it is this machine's.
void checkBindAddress(checkNotes& notes, const std::string& text);

}  // namespace duskvale
