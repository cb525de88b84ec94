// Errors are values: a text a person can act on. Nothing in the daemon throws.
#pragma once

#include <optional>
#include <string>

#include "settings/mutex.h"

namespace duskvale {

struct error {
  std::string text;
};

// What an operation that can fail returns: nothing on success, else the error.
using failure = std::optional<error>;

// The operating system's description of errno value `errnum`, as the daemon prints it: all
// lower case at the start ("no such file or directory", "inappropriate ioctl for device").
std::string osErrorText(int errnum);

// A queue of errors with room for one. `offer` never blocks: when the queue already holds an
// error, the new one is dropped and `offer` says so. Safe to use from any thread.
class errorQueue {
 public:
  bool offer(error e);
  std::optional<error> peek() const;

 private:
  mutable mutex mu_;
  std::optional<error> held_ GUARDED_BY(mu_);
};

}  // namespace duskvale
