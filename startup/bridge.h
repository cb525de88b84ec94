// Bridge assembly: builds and links the channel servers, the frame converter and the serial
// engine, opens the serial port, starts the threads, discovers the chip and waits for ever.
#pragma once

namespace duskvale {

// Runs on the start-up thread after the configuration has loaded. Never returns; ends the
// process with status 1 when the serial port cannot be opened.
[[noreturn]] void runBridge();

}  // namespace duskvale
