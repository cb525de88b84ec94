/*
 * Gives a test its own network namespace and shapes it by ioctl and by running `nft`.
 * enterPrivateNetwork has to succeed first, because the other calls act on whatever namespace the
 * calling thread is in. The redirect builder only composes rule text and hands it to loadNftRules,
 * which runs it. Each step returns at its first failure with a text that says what failed, and an
 * empty string means success.
 */
#include "tests/support/netns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tests/support/process.h"

namespace duskvale::testing {

namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Where Debian puts `nft`; the test may run with a PATH that lacks the sbin folders.
std::string findNft() {
  // The first path that this user may execute wins, so the order of the list decides between
  // several copies.
  for (const char* path : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft", "/bin/nft"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

std::string enterPrivateNetwork() {
  if (geteuid() != 0) return "a private network namespace needs root";
  // This comes before the socket call because a socket belongs to the namespace it was created in,
  // and the ioctls below must reach the new loopback.
  if (unshare(CLONE_NEWNET) != 0) return errnoText("unshare(CLONE_NEWNET)");
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string err;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    err = errnoText("SIOCGIFFLAGS lo");
  } else {
    // The flags were read first so that this only adds IFF_UP and keeps the others. A new
    // namespace starts with its loopback down.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) err = errnoText("SIOCSIFFLAGS lo up");
  }
  // The error text is already built by now, as close may change errno.
  close(fd);
  return err;
}

std::string addLoopbackAddress(const std::string& address) {
  // The kernel's struct in6_ifreq (linux/ipv6.h, whose in6_addr clashes with the C library's).
  struct {
    in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
  } req{};
  if (inet_pton(AF_INET6, address.c_str(), &req.ifr6_addr) != 1) {
    return "not an IPv6 address: " + address;
  }
  // A prefix of 128 bits covers this single address and no neighbours.
  req.ifr6_prefixlen = 128;
  req.ifr6_ifindex = static_cast<int>(if_nametoindex("lo"));
  if (req.ifr6_ifindex == 0) return errnoText("if_nametoindex lo");
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoText("socket");
  std::string err;
  if (ioctl(fd, SIOCSIFADDR, &req) != 0) err = errnoText("SIOCSIFADDR " + address);
  close(fd);
  return err;
}

std::string redirectUdpPorts(const std::vector<std::pair<uint16_t, uint16_t>>& fromTo) {
  const std::string nft = findNft();
  if (nft.empty()) return "nft is not installed (apt-get install nftables)";
  // A nat chain on the output hook sees the first datagram of each flow that this namespace
  // sends; the answers belong to the same tracked connection and are translated back.
  std::ostringstream rules;
  rules << "table ip duskvale_test {\n"
        << "  chain redirect_udp {\n"
        << "    type nat hook output priority -100;\n";
  // The pair {2000, 41000} becomes `udp dport 2000 redirect to :41000`.
  for (const auto& [from, to] : fromTo) {
    rules << "    udp dport " << from << " redirect to :" << to << "\n";
  }
  rules << "  }\n}\n";
  return loadNftRules(rules.str());
}

std::string loadNftRules(const std::string& rules) {
  const std::string nft = findNft();
  if (nft.empty()) return "nft is not installed (apt-get install nftables)";
  tempDir dir;
  const std::string file = dir.write("redirect.nft", rules);
  // popen passes on standard output alone, so nft's error messages are merged into it for the
  // failure text.
  const std::string command = nft + " -f " + file + " 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return errnoText("popen " + nft);
  std::string said;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) said += buf;
  // The output was read to its end first, so nft cannot be stuck writing to a full pipe while
  // pclose waits for it.
  int status = pclose(out);
  if (status == -1) return errnoText("pclose " + nft);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "nft refused the rules: " + said;
  return "";
}

}  // namespace duskvale::testing
