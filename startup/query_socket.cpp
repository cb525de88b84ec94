#include "startup/query_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace duskvale {

namespace {

using clock = std::chrono::steady_clock;

failure fault(const std::string& path, int err) {
  return error{path + ": " + osErrorText(err)};
}

bool addressOf(const std::string& path, sockaddr_un& a) {
  a = {};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether a server accepts connections at `a`: a stale file refuses them (ECONNREFUSED).
bool answered(const sockaddr_un& a) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int msLeft(clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until `deadline`; false when the time ran out or it failed.
bool waitFor(int fd, short events, clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, msLeft(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Whether the peer of `fd` is root or the daemon's own user.
bool trusted(int fd) {
  ucred c{};
  socklen_t len = sizeof c;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c, &len) != 0) return false;
  return c.uid == 0 || c.uid == ::geteuid();
}

}  // namespace

std::string unknownRequestText(std::string_view request) {
  return "unknown request \"" + std::string(request.substr(0, 64)) + "\": ask \"status\"\n";
}

querySocket::~querySocket() {
  stop();
  if (listen_ >= 0) {
    ::close(listen_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

failure querySocket::open(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kFileName;
  sockaddr_un a;
  if (!addressOf(path, a)) return error{path + ": path too long for a local socket"};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fault(path, errno);
  auto bindIt = [&] { return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0; };
  if (!bindIt()) {
    int err = errno;
    if (err == EADDRINUSE) {
      // Left by a daemon that did not end in order? Only a socket that nobody answers on is
      // taken away, never a file of another kind, and never one another daemon serves.
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        ::close(fd);
        return error{path + ": there is a file of another kind in its place; left alone"};
      }
      if (answered(a)) {
        ::close(fd);
        return error{path + ": another daemon answers on it"};
      }
      ::unlink(path.c_str());
      err = bindIt() ? 0 : errno;
    }
    if (err != 0) {
      ::close(fd);
      return fault(path, err);
    }
  }
  // Connecting needs write permission: the daemon's user alone (and root, which passes it).
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fault(path, err);
  }
  listen_ = fd;
  path_ = std::move(path);
  return std::nullopt;
}

void querySocket::start() {
  if (listen_ < 0 || thread_.joinable()) return;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "query");
    loop();
  });
}

void querySocket::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &one, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void querySocket::loop() {
  while (!stopping_.load()) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_.load()) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    serve(client);
    ::close(client);
  }
}

// One client: its request line, then the answer, within kClientLimit in all.
void querySocket::serve(int client) {
  const clock::time_point deadline = clock::now() + kClientLimit;
  if (!trusted(client)) {
    static constexpr std::string_view kRefused = "refused: ask as root or as the daemon's user\n";
    if (waitFor(client, POLLOUT, deadline)) {
      [[maybe_unused]] const ssize_t n =
          ::send(client, kRefused.data(), kRefused.size(), MSG_NOSIGNAL);
    }
    return;
  }
  std::string request;
  for (;;) {
    const size_t newline = request.find('\n');
    if (newline != std::string::npos) {
      request.resize(newline);
      break;
    }
    if (request.size() >= kLongestRequest || !waitFor(client, POLLIN, deadline)) return;
    char buf[kLongestRequest];
    const ssize_t n = ::recv(client, buf, kLongestRequest - request.size(), 0);
    if (n == 0) break;  // a request without its newline: the end says the same
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) request.append(buf, static_cast<size_t>(n));
  }
  if (!request.empty() && request.back() == '\r') request.pop_back();
  const std::string text = answer_(request);
  for (size_t at = 0; at < text.size();) {
    if (!waitFor(client, POLLOUT, deadline)) return;
    const ssize_t n = ::send(client, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    if (n > 0) at += static_cast<size_t>(n);
  }
}

}  // namespace duskvale
