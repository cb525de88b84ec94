/*
 * Checks the watchdog parsing against a table of texts, and the notifier against real Unix
 * datagram sockets. A listener plays the manager by binding the name the notifier is given;
 * messages wait in its queue until they are read, so sender and receiver can share one thread. The
 * remaining tests cover names that give no socket and a path where nobody listens.
 */
#include "startup/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace duskvale {
namespace {

using std::chrono::microseconds;

TEST(WatchdogFromEnvironmentTest, Cases) {
  struct row {
    const char* usec;
    const char* pid;
    std::optional<microseconds> want;
  };
  // An empty pid is set but is no number, so it refuses the period, unlike a null one. The last
  // period does not fit 64 bits.
  const row rows[] = {
      {"30000000", nullptr, microseconds(30000000)},
      {"2000000", "4242", microseconds(2000000)},  // meant for this process
      {"2000000", "4243", std::nullopt},           // meant for another one
      {"2000000", "", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"12s", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
  };
  for (const row& r : rows) {
    EXPECT_EQ(watchdogFromEnvironment(r.usec, r.pid, 4242), r.want)
        << "usec " << (r.usec ? r.usec : "(unset)") << " pid " << (r.pid ? r.pid : "(unset)");
  }
}

// A datagram socket bound where the notifier is told to send.
class listener {
 public:
  explicit listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    // Each byte within the length is part of an abstract name, so counting a final zero would bind
    // a different name; only a path counts it.
    if (name[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0) << name;
    // Bounds the wait in receive, so that a missing message fails the comparison instead of
    // hanging the test.
    timeval t{2, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  }
  ~listener() { close(fd_); }
  std::string receive() {
    char buf[512];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    // The marker tells a timeout from an empty datagram, which gives an empty string.
    return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagramToAPathOrAnAbstractName) {
  testing::tempDir dir;
  // The process id keeps simultaneous runs apart, since abstract names are not separated by the
  // temporary directory.
  const std::string names[] = {dir.path() + "/notify",
                               "@duskvale-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    // Must be bound before the first send, which would otherwise fail for want of a receiver.
    listener manager(name);
    const serviceNotifier n(name, std::nullopt);
    ASSERT_TRUE(n.enabled()) << name;
    EXPECT_FALSE(n.send("READY=1\nSTATUS=Serial port open")) << name;
    EXPECT_FALSE(n.send("WATCHDOG=1")) << name;
    EXPECT_EQ(manager.receive(), "READY=1\nSTATUS=Serial port open") << name;
    EXPECT_EQ(manager.receive(), "WATCHDOG=1") << name;
  }
}

TEST(ServiceNotifierTest, WithoutAUsableSocketNameNothingIsSent) {
  // The slash plus a full sun_path of x makes the name one byte longer than the whole field.
  const std::string tooLong = "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'x');
  for (const std::string& name : {std::string(), std::string("relative/notify"),
                                  std::string("@"), tooLong}) {
    const serviceNotifier n(name, std::nullopt);
    EXPECT_FALSE(n.enabled()) << name;
    EXPECT_FALSE(n.send("READY=1")) << name;  // nothing to do, nothing failed
  }
}

TEST(ServiceNotifierTest, ASocketThatIsGoneIsAnErrorThatNamesIt) {
  testing::tempDir dir;
  const std::string path = dir.path() + "/gone";
  // Construction does not look for the receiver, so the notifier is enabled although nothing is
  // bound at the path; the error first shows in send.
  const serviceNotifier n(path, microseconds(2000000));
  ASSERT_TRUE(n.enabled());
  EXPECT_EQ(n.watchdogPeriod(), microseconds(2000000));
  const failure f = n.send("READY=1");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "notify socket " + path + ": no such file or directory");
}

}  // namespace
}  // namespace duskvale
