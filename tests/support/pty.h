// A pseudo-terminal pair that stands in for the chip's serial port in tests. The test holds
// the master side (it plays the chip); the code under test opens `slavePath()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace duskvale::testing {

class ptyPair {
 public:
  ptyPair();  // fails the current test (ADD_FAILURE) if no pty can be had
  ~ptyPair();
  ptyPair(const ptyPair&) = delete;
  ptyPair& operator=(const ptyPair&) = delete;

  const std::string& slavePath() const { return slavePath_; }
  int master() const { return master_; }

  // Writes bytes as the chip would send them.
  void send(const std::vector<uint8_t>& data);
  // Reads exactly n bytes the code under test wrote, or fewer if `timeout` passes first.
  std::vector<uint8_t> receive(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads whatever arrives until nothing more comes for `quiet`.
  std::vector<uint8_t> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(200));
  // Whether bytes the chip sent wait to be read on the slave side, within `timeout`. Polls the
  // pty's own slave descriptor: the input queue is shared by every descriptor of the slave, so
  // a reader of the port will find them.
  bool pending(std::chrono::milliseconds timeout = std::chrono::milliseconds(200)) const;
  // Closes the master side (the device "goes away").
  void closeMaster();

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so the master never reads EIO while the code under test reopens
  std::string slavePath_;
};

}  // namespace duskvale::testing
