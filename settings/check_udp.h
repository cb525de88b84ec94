// The configuration check's part on where the hosts reach the daemon: each UDP port's value,
// the three ports together (a port out of range or one taken by another channel leaves that
// channel unserved) and the bind address (whether it is an address, and this machine's).
//
// Start-up thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/check_report.h"

namespace duskvale {

// One udpportN value `v` at line `lineNumber`, `name` being "DUSKVALE.udpportN".
void checkPortValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v);
// One bindaddress value.
void checkBindValue(checkNotes& notes, size_t lineNumber, const std::string& name,
                    std::string_view v);

// The channels' ports as loaded, udpport1 to udpport3.
void checkPorts(checkNotes& notes, const std::array<int32_t, 3>& port);
// The bind address as loaded (empty: every local address). A socket is bound to it, at a port
// of the system's choice, to tell whether it is this machine's.
void checkBindAddress(checkNotes& notes, const std::string& text);

}  // namespace duskvale
