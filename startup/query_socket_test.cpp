#include "startup/query_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/unix_socket.h"

namespace duskvale {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

using testing::connectTo;

// Sends `request` and reads the answer until the server closes, at most 5 s.
std::optional<std::string> ask(const std::string& path, const std::string& request) {
  const int fd = connectTo(path);
  if (fd < 0) return std::nullopt;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  const clock::time_point deadline = clock::now() + 5s;
  while (clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A listening socket left behind at `path` and closed, as a daemon that crashed leaves it.
void leaveStaleSocket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 1);
  ::close(fd);
}

querySocket::answerer echo() {
  return [](std::string_view r) {
    return r == "status" ? std::string("Daemon test\n") : unknownRequestText(r);
  };
}

TEST(QuerySocketTest, AnswersAStatusRequestAndNamesAnUnknownOne) {
  testing::tempDir dir;
  querySocket q(echo());
  ASSERT_FALSE(q.open(dir.path()));
  q.start();
  EXPECT_EQ(ask(q.path(), "status\n"), "Daemon test\n");
  EXPECT_EQ(ask(q.path(), "stop\n"), "unknown request \"stop\": ask \"status\"\n");
  // Only its user (and root) may connect: the file has no permission for anybody else.
  struct stat st {};
  ASSERT_EQ(::stat(q.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another user is turned away: by the file's mode, and by the daemon itself should the mode
// have been opened up.
TEST(QuerySocketTest, AnotherUserIsTurnedAway) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to ask as another user";
  testing::tempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  querySocket q(echo());
  ASSERT_FALSE(q.open(dir.path()));
  q.start();
  const std::string path = q.path();
  auto asNobody = [&] {
    return testing::outputOfChild(
        [&] {
          const std::optional<std::string> got = ask(path, "status\n");
          return got ? *got : std::string("cannot connect: ") + std::strerror(errno);
        },
        true);
  };
  EXPECT_EQ(asNobody(), "cannot connect: Permission denied");
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  EXPECT_EQ(asNobody(), "refused: ask as root or as the daemon's user\n");
  EXPECT_EQ(ask(path, "status\n"), "Daemon test\n");
}

// Left from a daemon that ended without removing it: nobody answers on it, so it is replaced.
// One that another daemon answers on, or a file of another kind, is left alone.
TEST(QuerySocketTest, AStaleSocketIsReplacedALiveOneAndOtherFilesAreLeftAlone) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/query.sock";
  leaveStaleSocket(path);
  {
    querySocket q(echo());
    ASSERT_FALSE(q.open(dir.path()));
    q.start();
    EXPECT_EQ(ask(path, "status\n"), "Daemon test\n");

    querySocket second(echo());
    const failure f = second.open(dir.path());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->text, path + ": another daemon answers on it");
    EXPECT_EQ(ask(path, "status\n"), "Daemon test\n");  // the first still serves
  }
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "removed when the daemon ends";

  dir.write("query.sock", "not a socket");
  querySocket q(echo());
  const failure f = q.open(dir.path());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, path + ": there is a file of another kind in its place; left alone");
  std::ifstream kept(path);
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "not a socket");
}

// A client that connects and says nothing holds the thread up no longer than its limit: a
// client after it is answered, and the silent one is closed.
TEST(QuerySocketTest, AClientThatSaysNothingIsLetGoAtItsLimit) {
  testing::tempDir dir;
  querySocket q(echo());
  ASSERT_FALSE(q.open(dir.path()));
  q.start();
  const int silent = connectTo(q.path());
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(50ms);  // taken first
  EXPECT_EQ(ask(q.path(), "status\n"), "Daemon test\n");
  // The silent one has been closed: its read ends without an answer.
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char c;
  EXPECT_EQ(::recv(silent, &c, 1, 0), 0);
  ::close(silent);
}

}  // namespace
}  // namespace duskvale
