/*
 * Starts programs with their output on pipes and collects their lines, remaining text and exit
 * status under deadlines. Bytes move from a pipe into a pending string through `fill`, and the
 * line reader and the read-to-end calls both take from that string, so text left by one is there
 * for the other. A descriptor of -1 marks a stream that has ended or was closed. The exit status
 * is stored once the child is reaped, and from then on no signal is sent to its pid. Temporary
 * directories and a forked helper child complete the support.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace duskvale::testing {

namespace {

// Reads what is available on `fd` into `pending`, waiting at most `ms`. False at end of file.
bool fill(int& fd, std::string& pending, int ms) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  // A timeout or a failed poll also counts as "not ended"; the callers' own deadlines stop their
  // loops.
  if (poll(&p, 1, ms) <= 0) return true;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    close(fd);
    // `fd` is a reference to the caller's descriptor, so the owner sees the end of file and does
    // not close it twice.
    fd = -1;
    return false;
  }
  pending.append(buf, static_cast<size_t>(n));
  return true;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped at 0 because poll takes a negative timeout as "wait for ever".
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// A cross-built test runs under a user-mode emulator (qemu-arm), which cannot start a foreign
// executable by itself: the program under test is started through the same emulator. The
// build gives the emulator's command as words joined by '|'.
std::vector<std::string> emulatorPrefix() {
  std::vector<std::string> words;
#ifdef DUSKVALE_TEST_EMULATOR
  std::string all = DUSKVALE_TEST_EMULATOR;
  // Empty words are dropped: "a||b" gives "a" and "b". After the last word `start` is size + 1,
  // which ends the loop.
  for (size_t start = 0; start <= all.size();) {
    size_t bar = all.find('|', start);
    if (bar == std::string::npos) bar = all.size();
    if (bar > start) words.push_back(all.substr(start, bar - start));
    start = bar + 1;
  }
#endif
  return words;
}

// The test's environment with `extra` ("NAME=value") added, an entry of the same name replaced.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The name keeps its '=', so that "PATH=" does not match an entry such as "PATHS=x".
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.rfind(name, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

}  // namespace

bool underEmulation() {
#ifdef DUSKVALE_TEST_EMULATOR
  return true;
#else
  return false;
#endif
}

process::process(const std::string& path, const std::vector<std::string>& args,
                 const std::string& cwd)
    : process(path, args, processOptions{cwd, {}, {}}) {}

process::process(const std::string& path, const std::vector<std::string>& args,
                 const processOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copies that dup2
  // makes in the child do not carry the flag.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  std::vector<std::string> all = emulatorPrefix();
  all.push_back(path);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `all`, which must not change from here until execve.
  // Both arrays are built before the fork so that the child need not allocate memory.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environmentWith(options.environment);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // When a standard descriptor was free, open may have returned 0, 1 or 2 itself, and that one
    // must stay open.
    if (devnull > 2) close(devnull);
    // Done after the dup2 calls, which would otherwise open these descriptors again.
    for (int fd : options.closed) close(fd);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    setpgid(0, 0);
    // A test may ignore SIGPIPE or block signals; neither is the program's starting point.
    ::signal(SIGPIPE, SIG_DFL);
    // execve keeps both ignored signals and the signal mask, so they are reset before it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execve does not search PATH: all[0] is the emulator when there is one, else `path`.
    execve(all[0].c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // While the test held a write end itself, reading would never reach end of file.
  close(out[1]);
  close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

process::~process() {
  kill();
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

void process::signal(int sig) const {
  // Once the child is reaped its pid may be given to another process, so a stored status stops the
  // signal.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

void process::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

bool process::stdoutFull() const {
  int pending = 0;
  const int capacity = out_ >= 0 ? fcntl(out_, F_GETPIPE_SZ) : -1;
  if (capacity < 0 || ioctl(out_, FIONREAD, &pending) != 0) return false;
  // A pipe fills page by page, each page short of a whole number of lines by a few bytes.
  return pending >= capacity - 1024;
}

void process::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Waiting reaps the child, which would otherwise remain as a zombie.
    wait(std::chrono::seconds(10));
  }
}

std::optional<std::string> process::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines, so the pending text is searched before the pipe is polled
    // again.
    auto nl = outPending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = outPending_.substr(0, nl);
      outPending_.erase(0, nl + 1);
      return line;
    }
    int left = msLeft(deadline);
    if (left == 0 || !fill(out_, outPending_, left)) {
      if (out_ < 0 && outPending_.find('\n') != std::string::npos) continue;
      // An unfinished last line is not returned here; it stays pending, where allStdout finds it.
      return std::nullopt;
    }
  }
}

bool process::waitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto got = readLine(std::chrono::milliseconds(msLeft(deadline)));
    if (!got) return false;
    if (*got == line) return true;
  }
}

std::optional<int> process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit status 3 gives 3, and death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    // Checked after waitpid, so even a timeout of 0 notices a child that has already ended.
    if (r < 0 || msLeft(deadline) == 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string process::readAll(int& fd, std::string& pending, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fd >= 0 && msLeft(deadline) > 0) fill(fd, pending, msLeft(deadline));
  std::string all;
  // The swap empties the pending text, so a later call returns only what came after this one.
  all.swap(pending);
  return all;
}

std::string process::allStdout(std::chrono::milliseconds timeout) {
  return readAll(out_, outPending_, timeout);
}

std::string process::allStderr(std::chrono::milliseconds timeout) {
  return readAll(err_, errPending_, timeout);
}

tempDir::tempDir() {
  // mkdtemp replaces the six X in place, which is why the template is a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "duskvale-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

tempDir::~tempDir() {
  // With an error code remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string tempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

std::string builtExecutable(const std::string& name) {
  return std::string(DUSKVALE_BINARY_DIR) + "/" + name;
}

std::optional<std::string> outputOfChild(const std::function<std::string()>& body, bool asNobody) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    close(fds[0]);
    // The uid goes last, since without root the groups and the gid could no longer be changed.
    if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(77);
    }
    const std::string text = body();
    const ssize_t w = write(fds[1], text.data(), text.size());
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test.
    _exit(w == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  // Read to the end before waitpid: a text larger than the pipe holds would block the child in
  // write, and it would never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace duskvale::testing
