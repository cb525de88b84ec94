// The configuration check's part on the serial device (SERIAL.comport): that it is there, is a
// terminal, and that this process's user may open it for reading and writing. The device is
// never opened: an open raises the adapter's modem lines, some devices act on an open (a
// watchdog arms itself), and a running daemon holds the port's lock.
//
// Start-up thread only.
#pragma once

#include <string>

#include "settings/check_report.h"

namespace duskvale {

// An error for a device the daemon could not use, naming why.
void checkSerialDevice(checkNotes& notes, const std::string& device);

}  // namespace duskvale
