// Writing a whole buffer to a descriptor with a deadline: the one way the daemon's writers (the
// serial port, the console, the debug log) hand bytes to a file that may take them slowly or
// not at all. A descriptor that does not block is waited for in poll until the deadline; one
// that blocks waits in write as the system makes it. Any thread; no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace duskvale {

// Writes every byte of `bytes` to `fd` before `deadline`, finishing short writes and writes
// interrupted by a signal. 0 when all of it went, else the errno of the failure: ETIMEDOUT when
// the file took nothing more before the deadline, ECANCELED when `cancel` (a descriptor, -1 for
// none) became readable while waiting, EIO for a write that took nothing and said nothing, or
// the write's own error (ENOSPC for a full disk, EPIPE for a pipe nobody reads).
int writeAllBefore(int fd, std::span<const uint8_t> bytes,
                   std::chrono::steady_clock::time_point deadline, int cancel = -1);

// The same for text.
int writeAllBefore(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                   int cancel = -1);

}  // namespace duskvale
