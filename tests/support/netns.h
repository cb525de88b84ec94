// A private network for end-to-end tests whose clients insist on port numbers of their own: a
// fresh network namespace with only its loopback, and UDP port redirects inside it.
//
// Both calls change the calling thread's network, and so that of every thread and process it
// starts afterwards; call them from the test's main thread before any of those start. Each
// returns an empty string on success, else why it could not be done, for a test to skip with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace duskvale::testing {

// Moves the calling thread into a new network namespace and brings its loopback up. Needs root
// (CAP_SYS_ADMIN); the namespace goes away when the last process in it ends.
std::string enterPrivateNetwork();

// Adds the IPv6 address `address` (for example "fd00::3") to this namespace's loopback, as a
// second address beside ::1. Only inside a private network namespace: the machine's own
// loopback keeps ::1 alone.
std::string addLoopbackAddress(const std::string& address);

// Redirects UDP datagrams that this namespace sends to port `from` (of any local address) to
// port `to` on loopback, for each {from, to}, with nftables (the `nft` program). Answers go
// back through connection tracking and reach the sender as if from port `from`.
std::string redirectUdpPorts(const std::vector<std::pair<uint16_t, uint16_t>>& fromTo);

// Loads the nftables rule set `rules` (nft -f) into this namespace.
std::string loadNftRules(const std::string& rules);

}  // namespace duskvale::testing
