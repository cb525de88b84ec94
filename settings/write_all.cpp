/*
 * Tries write first and turns to poll only when the descriptor refuses with EAGAIN, so the
 * deadline and `cancel` are looked at only after a refused write; an empty buffer returns 0 at
 * once.
 */
#include "settings/write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace duskvale {

int writeAllBefore(int fd, std::span<const uint8_t> bytes,
                   std::chrono::steady_clock::time_point deadline, int cancel) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is settled before the lines below read one.
    if (n == 0) return EIO;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // Rounded up, so that a wait of a fraction of a millisecond is not taken for none.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd pfd[2] = {{fd, POLLOUT, 0}, {cancel, POLLIN, 0}};
    if (::poll(pfd, cancel >= 0 ? 2 : 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return errno;
    }
    // `cancel` wins even when `fd` became writable in the same poll. A poll that timed out leads
    // to one more write before ETIMEDOUT.
    if (cancel >= 0 && (pfd[1].revents & POLLIN) != 0) return ECANCELED;
  }
  return 0;
}

int writeAllBefore(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                   int cancel) {
  return writeAllBefore(
      fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
      deadline, cancel);
}

}  // namespace duskvale
