// The process's footing, laid before anything else runs: descriptors 0, 1 and 2 open, SIGPIPE
// ignored, and the signals that the supervision loop takes (startup/supervise.h) blocked.
//
// Signals are taken by waiting for them (sigtimedwait) on the start-up thread rather than by
// handlers: a handler may run on any thread, in the middle of anything, and may call almost
// nothing. For the wait to see them they must be blocked in every thread, and a thread inherits
// the mask of the thread that starts it, so they are blocked here, before any thread exists.
#pragma once

#include <signal.h>

namespace duskvale {

// First thing in main, on the start-up thread, before any file is opened or thread started:
//   - a descriptor among 0, 1 and 2 that came closed is opened on /dev/null, so that no file,
//     socket or serial port opened later takes it (console lines would go into the chip);
//   - SIGPIPE is ignored, so a console reader that went away costs a line, not the process;
//   - the signals of supervisedSignals() are blocked.
void prepareProcess();

// The signals the supervision loop waits for: SIGTERM and SIGINT (end), SIGHUP (reopen the
// debug log), SIGUSR1.
sigset_t supervisedSignals();

}  // namespace duskvale
