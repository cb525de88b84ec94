// Runs a real executable for end-to-end tests: its standard output and standard error are
// read through pipes, exactly as a service manager would see them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace duskvale::testing {

// How a program under test is started, beyond its arguments.
struct processOptions {
  std::string cwd;                       // the working directory; the test's own when empty
  std::vector<std::string> environment;  // "NAME=value", added to (or replacing in) the test's
  std::vector<int> closed;               // standard descriptors (0, 1, 2) it starts without
};

class process {
 public:
  // Starts `path` with `args` (not counting argv[0], which is `path`) in `cwd` (or the
  // current directory when empty). It starts with every signal unblocked and at its default
  // action, whatever the test process does with them.
  process(const std::string& path, const std::vector<std::string>& args,
          const std::string& cwd = "");
  process(const std::string& path, const std::vector<std::string>& args,
          const processOptions& options);
  ~process();  // kills the process if it still runs
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // The next line of standard output (without its newline), or nothing after `timeout`.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until standard output has a line equal to `line`; the lines before it are skipped.
  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the exit status (or -signal); nothing if it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything on standard output / standard error until the process closes them (after exit).
  std::string allStdout(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::string allStderr(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void kill();
  // Sends `sig` to the process.
  void signal(int sig) const;
  // Closes the test's end of the standard output pipe: the reader goes away.
  void closeStdout();
  // Whether the standard output pipe is full (to within a kilobyte), so that the program's
  // writes to it wait until the test reads.
  bool stdoutFull() const;
  pid_t pid() const { return pid_; }

 private:
  std::string readAll(int& fd, std::string& pending, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outPending_;
  std::string errPending_;
  std::optional<int> status_;
};

// A fresh directory under the test's temporary folder, removed with everything in it at the
// end of its scope.
class tempDir {
 public:
  tempDir();
  ~tempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to a file in the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Runs `body` in a forked child and returns the text it returned, passed back through a pipe,
// so that a test may take away the child's privileges without touching its own. Nothing when
// the child did not end with status 0. With `asNobody`, the child first gives up root for uid
// and gid 65534 (nothing when it cannot), since root passes permission checks and the
// exclusive-use lock alike.
std::optional<std::string> outputOfChild(const std::function<std::string()>& body,
                                         bool asNobody = false);

// Path of an executable of the build tree ("duskvale", "duskvale-chipsim").
std::string builtExecutable(const std::string& name);

// Whether the tests run under a user-mode emulator (the ARM build under qemu-arm), which does
// not pass every socket option and control message of the kernel on.
bool underEmulation();

}  // namespace duskvale::testing
