// The simulator's loops on its terminal: receiving the daemon's bytes, answering them with the
// chip (chipsim.h) and sending the answers, each way at the line's pace when asked to.
#pragma once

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

// Plays the chip on `term` as `opt` says, until the process is ended. Takes both descriptors.
[[noreturn]] void serve(terminalPair term, const options& opt);

// Ends the program after a failure: prints "duskvale-chipsim: " `what` (and the system's text
// for `errnum` unless it is 0) on standard error and exits with status 1. Defined in main.cpp,
// which also removes the --link link.
[[noreturn]] void fail(const std::string& what, int errnum);

}  // namespace duskvale::chipsim
