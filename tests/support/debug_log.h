// The lines the daemon's debug log gets during a test.
//
// The log can be opened once per process: the first `debugLog` opens it on a file of its own,
// and each `debugLog` reads the lines added after it was made. Turning debugging on (info.debug)
// is the test's own business.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "debuglog/log.h"

namespace duskvale::testing {

class debugLog {
 public:
  debugLog() : from_(size()) {}

  static const std::string& path() {
    static const std::string p = [] {
      std::string file =
          ::testing::TempDir() + "duskvale-test-debug-" + std::to_string(getpid()) + ".log";
      failure err = syslog.open(file);
      EXPECT_FALSE(err) << err->text;
      return file;
    }();
    return p;
  }

  // The messages (what follows the time stamp's " : ") of the lines logged since construction,
  // once the log's writer thread has written them.
  std::vector<std::string> messages() const {
    EXPECT_TRUE(syslog.drain(std::chrono::seconds(5))) << "the debug log's writer is stuck";
    std::ifstream in(path());
    in.seekg(from_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      const size_t sep = line.find(" : ");
      out.push_back(sep == std::string::npos ? "<no separator> " + line : line.substr(sep + 3));
    }
    return out;
  }

 private:
  static std::streamoff size() {
    struct stat st {};
    return stat(path().c_str(), &st) == 0 ? st.st_size : 0;
  }

  std::streamoff from_;
};

}  // namespace duskvale::testing
