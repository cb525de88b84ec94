// Runs a real executable for end-to-end tests: its standard output and standard error are
// read through pipes, exactly as a service manager would see them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace duskvale::testing {

class process {
 public:
  // Starts `path` with `args` (not counting argv[0], which is `path`) in `cwd` (or the
  // current directory when empty).
  process(const std::string& path, const std::vector<std::string>& args,
          const std::string& cwd = "");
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

// Path of an executable of the build tree ("duskvale", "duskvale-chipsim").
std::string builtExecutable(const std::string& name);

}  // namespace duskvale::testing
