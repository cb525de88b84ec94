// The simulator's loops on its terminal: receiving the daemon's bytes, answering them with the
// chip (chipsim.h) and sending the answers, each way at the line's pace when asked to.
#pragma once

#include <csignal>
#include <string>

#include "tools/chipsim/chipsim.h"

namespace duskvale::chipsim {

// The pseudo-terminal pair: the master, which the simulator reads and writes, and the
// simulator's own descriptor of the slave, kept open so that the master's reads do not fail
// while the daemon has the port closed.
struct terminalPair {
  int master = -1;
  int slave = -1;
  std::string slavePath;
};

// Plays the chip on `term` as `opt` says, until the process is ended, taking fault commands
// from `control` (the --control FIFO, or -1). Takes the descriptors.
[[noreturn]] void serve(terminalPair term, int control, const options& opt);

// Defined in main.cpp, which removes the --link link and the control FIFO when the program
// ends:

// A new pseudo-terminal pair, both sides raw 8N1 at 921600 without flow control, both
// descriptors close-on-exec.
terminalPair openTerminal();

// Points `link` at `target`, replacing whatever is there in one step.
void keepLink(const std::string& link, const std::string& target);

// Removes the --link link, if any, as when the device is unplugged.
void dropLink();

// Removes the --link link and the control FIFO (when the simulator made it) and ends the
// process with status 0.
[[noreturn]] void endProgram();

// The signals the simulator takes: SIGINT and SIGTERM end it, SIGUSR1 resets the chip unasked.
// main() blocks them before any thread starts; serve() takes them on a thread of its own.
inline constexpr int kTakenSignals[] = {SIGINT, SIGTERM, SIGUSR1};

// Opens the FIFO at `path` for fault commands, making it when there is none.
int openControl(const std::string& path);

// Ends the program after a failure: prints "duskvale-chipsim: " `what` (and the system's text
// for `errnum` unless it is 0) on standard error and exits with status 1. Defined in main.cpp,
// which also removes the --link link.
[[noreturn]] void fail(const std::string& what, int errnum);

}  // namespace duskvale::chipsim
