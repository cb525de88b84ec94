// A recording relay for end-to-end tests: it sits between UDP clients and the servers they mean
// to reach, passes every datagram on unchanged in both directions, and keeps a record of each
// with its direction and arrival time, so a test can read the whole conversation afterwards.
//
// One thread of its own does the relaying. `record` may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace duskvale::testing {

class udpTap {
 public:
  struct datagram {
    bool fromClient;  // client to server; else server to client
    std::vector<uint8_t> bytes;
    std::chrono::steady_clock::time_point at;  // when the tap received it
  };

  // Relay i listens on 127.0.0.1:front[i] and passes what arrives there to 127.0.0.1:back[i]
  // from a socket of its own; what comes back on that socket goes to the sender of the last
  // datagram that relay i received on its front. Fails the current test (ADD_FAILURE) if a
  // socket cannot be had.
  udpTap(const std::vector<uint16_t>& front, const std::vector<uint16_t>& back);
  ~udpTap();  // stops the relaying thread
  udpTap(const udpTap&) = delete;
  udpTap& operator=(const udpTap&) = delete;

  // Everything relay i has passed so far, in order of arrival.
  std::vector<datagram> record(size_t i) const;

 private:
  struct relay;
  void run();

  std::vector<relay> relays_;
  mutable std::mutex mu_;  // guards each relay's record
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace duskvale::testing
