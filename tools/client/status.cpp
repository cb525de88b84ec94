/*
 * Turns the command's options into a socket path, sends one request over a Unix stream socket, and
 * prints the whole answer. status runs these steps in order, and a step runs only if the one
 * before left no error. A failure at any step, or an answer with an unexpected first word, ends in
 * one message on standard error and a result of 1; a good answer goes to standard output
 * unchanged.
 */
#include "tools/client/status.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace duskvale::client {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char* kSocketName = "query.sock";

// Also false when the path cannot be examined, for instance without permission to search its
// directory.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The names of the instances whose query socket is in `runDir` (duskvale-NAME/query.sock).
std::vector<std::string> instances(const std::string& runDir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(runDir.c_str());
  // A directory that cannot be opened counts as one without instances.
  if (d == nullptr) return names;
  // readdir64: on a 32-bit build, readdir fails on a file system whose directory offsets need
  // 64 bits (as the board's emulator shows on a 64-bit host's), and the list would come out
  // empty.
  while (const dirent64* e = ::readdir64(d)) {
    const std::string entry = e->d_name;
    // The prefix is 9 characters with its hyphen: duskvale-east gives east, and the plain duskvale
    // directory does not match.
    if (entry.rfind("duskvale-", 0) != 0) continue;
    if (exists(runDir + "/" + entry + "/" + kSocketName)) names.push_back(entry.substr(9));
  }
  ::closedir(d);
  // Directory order is not fixed; sorting keeps the error's list, and the name it suggests, the
  // same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// What an operator does about a socket that cannot be reached.
std::string advice(int err) {
  switch (err) {
    case ENOENT:
      return " (is the daemon running under systemd? Run by hand, it opens its query socket only "
             "in the directory that RUNTIME_DIRECTORY names)";
    case EACCES:
    case EPERM:
      return " (ask as root or as the daemon's user: sudo duskvale-client status)";
    case ECONNREFUSED:
      return " (the daemon that opened it is no longer running)";
    default:
      return "";
  }
}

int msLeft(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

failure querySocketPath(const std::string& socket, const std::string& name,
                        const std::string& runDir, std::string& path) {
  if (!socket.empty()) {
    path = socket;
  } else if (!name.empty()) {
    path = runDir + "/duskvale-" + name + "/" + kSocketName;
  } else {
    // When no instance is found either, path keeps this missing socket, so the connect in
    // askStatus fails with ENOENT and its advice explains why.
    path = runDir + "/duskvale/" + kSocketName;
    if (exists(path)) return std::nullopt;
    const std::vector<std::string> names = instances(runDir);
    if (names.size() == 1) {
      path = runDir + "/duskvale-" + names[0] + "/" + kSocketName;
    } else if (names.size() > 1) {
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
      return error{"several daemons run here (" + list +
                   "): name one, as in duskvale-client status " + names[0]};
    }
  }
  return std::nullopt;
}

failure askStatus(const std::string& path, std::chrono::milliseconds timeout, std::string& out) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path of exactly its size is refused.
  if (path.size() >= sizeof a.sun_path) return error{path + ": path too long for a local socket"};
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error{"cannot make a socket: " + osErrorText(errno)};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int err = errno;
    ::close(fd);
    return error{"cannot ask the daemon at " + path + ": " + osErrorText(err) + advice(err)};
  }
  static constexpr char kRequest[] = "status\n";
  // Leaving out the string's zero sends 7 bytes. MSG_NOSIGNAL makes a daemon that has closed show
  // up as an error here instead of a SIGPIPE that would end the client.
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) {
    const int err = errno;
    ::close(fd);
    return error{"cannot ask the daemon at " + path + ": " + osErrorText(err)};
  }
  const clock::time_point deadline = clock::now() + timeout;
  // Reading goes on until the daemon closes its end, which is what marks the answer as complete.
  // The deadline is set once, so pieces that arrive do not restart the timeout.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r == 0) {
      ::close(fd);
      return error{"the daemon at " + path + " did not answer within " +
                   std::to_string(timeout.count()) + " ms"};
    }
    char buf[4096];
    // A failed poll becomes n = -1 with its errno intact, so the one test below retries EINTR from
    // either call.
    const ssize_t n = r < 0 ? -1 : ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err != 0)
        return error{"reading the daemon's answer at " + path + ": " + osErrorText(err)};
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.empty()) return error{"the daemon at " + path + " closed without an answer"};
  return std::nullopt;
}

int status(const clientOptions& o) {
  std::string path, answer;
  // This command takes the first entry of files as the instance name.
  failure err = querySocketPath(o.socket, o.files.empty() ? "" : o.files[0], "/run", path);
  if (!err) err = askStatus(path, o.timeout, answer);
  // The daemon's own refusals are lines that start so; its status starts with "Daemon ".
  if (!err && answer.rfind("Daemon ", 0) != 0) {
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    err = error{path + ": " + answer};
  }
  if (err) {
    std::fprintf(stderr, "duskvale-client: %s\n", err->text.c_str());
    return 1;
  }
  std::fputs(answer.c_str(), stdout);
  return 0;
}

}  // namespace duskvale::client
