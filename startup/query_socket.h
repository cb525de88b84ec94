// The query socket: a local (AF_UNIX stream) socket in the daemon's runtime directory, through
// which `duskvale-client status` asks a running daemon what it is doing. Read-only: a request
// is one line naming what is asked ("status"), the answer is text, then the daemon closes.
//
// Only the daemon's own user and root may ask: the socket file is made mode 0600 (connecting
// needs write permission on it), and a peer of any other user is turned away all the same
// (SO_PEERCRED), should the file's mode ever be changed.
//
// Threads: one thread of its own, at normal priority, never a packet thread. It waits for a
// connection without a deadline (that is waiting for work, like a server waiting for a
// datagram), but for each client it waits at most kClientLimit in all, reading and writing
// through a non-blocking socket: a client that connects and says nothing, or does not read its
// answer, costs it that long and no more. One client at a time; the hosts' traffic never
// waits for it, since `answer` reads only counters and copies.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "settings/error.h"

namespace duskvale {

class querySocket {
 public:
  // Answers one request line (without its newline): the text sent back.
  using answerer = std::function<std::string(std::string_view request)>;

  static constexpr std::string_view kFileName = "query.sock";
  static constexpr std::chrono::milliseconds kClientLimit{1000};
  static constexpr size_t kLongestRequest = 256;  // bytes, newline included

  explicit querySocket(answerer answer) : answer_(std::move(answer)) {}
  querySocket(const querySocket&) = delete;
  querySocket& operator=(const querySocket&) = delete;
  ~querySocket();  // stops the thread and removes the socket file

  // Listens on `dir`/query.sock. A socket file left there by a daemon that ended without
  // removing it (it crashed, or was killed) is found stale when nothing accepts a connection
  // on it, and is replaced; one that another daemon still answers on is left alone, and so is
  // anything at that path that is not a socket. The errors name the path. Not while running.
  failure open(const std::string& dir);
  // The socket's path once open.
  const std::string& path() const { return path_; }

  // Starts the thread that answers clients. After a successful open.
  void start();
  // Ends the thread; any thread. Called by the destructor too.
  void stop();

 private:
  void loop();
  void serve(int client);

  answerer answer_;
  std::string path_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: stop writes a byte to end the wait for a connection
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The reply to a request the daemon does not know.
std::string unknownRequestText(std::string_view request);

}  // namespace duskvale
