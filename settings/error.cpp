#include "settings/error.h"

#include <cctype>
#include <cstring>

namespace duskvale {

std::string osErrorText(int errnum) {
  char buf[128];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool errorQueue::offer(error e) {
  mutexLock lock(mu_);
  if (held_) return false;
  held_ = std::move(e);
  return true;
}

std::optional<error> errorQueue::peek() const {
  mutexLock lock(mu_);
  return held_;
}

}  // namespace duskvale
