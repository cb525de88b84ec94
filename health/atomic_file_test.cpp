// Replacing a file whole, and the reports the supervision calls: the metrics file, the console
// lines and the status line.
#include "health/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "health/counters.h"
#include "health/render.h"
#include "health/report.h"

namespace duskvale {
namespace {

// A fresh directory under /tmp, removed with whatever is in it.
class scratchDir {
 public:
  scratchDir() {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char name[] = "/tmp/duskvale-health-XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path_ = name;
  }
  ~scratchDir() {
    // With an error code remove_all reports a failed removal without a filesystem_error, which
    // would end the process if it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Two copies would share one path, and the first to be destroyed would remove the directory
  // under the other.
  scratchDir(const scratchDir&) = delete;
  scratchDir& operator=(const scratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The names in the directory, sorted. readdir64: on a 32-bit build, readdir fails on a file
  // system whose directory cookies need 64 bits.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list, which no test here expects, so the
    // comparison fails instead of passing unnoticed.
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent64* e = readdir64(d)) {
        const std::string n = e->d_name;
        // Only the two standing entries are skipped. Other dot names stay in, so a leftover
        // ".metrics.prom.XXXXXX" shows up in the comparison.
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

// Reads through a single open, so a rename during the read changes nothing: the stream stays on
// the file it opened. A file that is missing gives "" just as an empty one does; names() tells the
// two apart.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(atomicFileTest, WritesAndReplacesTheFileLeavingNothingElse) {
  scratchDir dir;
  const std::string path = dir.file("metrics.prom");
  ASSERT_FALSE(writeFileAtomically(path, "first text, the longer one\n"));
  EXPECT_EQ(contents(path), "first text, the longer one\n");
  EXPECT_EQ(modeOf(path), 0644u);  // a collector under another user reads it
  // Shorter than the first text on purpose: overwriting in place without truncating would leave
  // the tail of the longer one behind.
  ASSERT_FALSE(writeFileAtomically(path, "second\n"));
  EXPECT_EQ(contents(path), "second\n");
  ASSERT_FALSE(writeFileAtomically(path, ""));
  EXPECT_EQ(contents(path), "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"metrics.prom"});
}

TEST(atomicFileTest, FailuresNameThePathAndLeaveNoTemporaryFile) {
  scratchDir dir;
  ASSERT_EQ(mkdir(dir.file("taken").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("taken/inside").c_str(), 0755), 0);  // not empty: no rename over it
  struct failCase {
    std::string path;
    std::string error;
  };
  // Each case stops at a different step. With the directory missing, mkostemp fails and there is
  // nothing to remove. For "taken" the temporary file is made and written, and only the rename
  // onto a directory fails, so the unlink is exercised. A path ending in a slash has no file name
  // and is refused before any file is created.
  const failCase cases[] = {
      {dir.file("missing/metrics.prom"), "cannot create a temporary file beside " +
                                             dir.file("missing/metrics.prom") +
                                             ": no such file or directory"},
      {dir.file("taken"), "cannot write " + dir.file("taken") + ": is a directory"},
      {dir.path() + "/", "cannot write " + dir.path() + "/: no file name"},
  };
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.path);
    const failure f = writeFileAtomically(c.path, "text\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->text, c.error);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
}

// A reader that opens the path while it is being replaced over and over finds one text or
// the other, whole.
TEST(atomicFileTest, ReaderNeverSeesAPartOfTheFile) {
  scratchDir dir;
  const std::string path = dir.file("metrics.prom");
  // Each text is one letter repeated, so a short read or a mixture of the two equals neither.
  const std::string a(64 * 1024, 'a'), b(64 * 1024, 'b');
  // The file must exist before the loop below starts, or a first read could come back empty and
  // count as a partial one.
  ASSERT_FALSE(writeFileAtomically(path, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write b and odd rounds a, so every replacement changes the contents, starting
    // with the first over the a written above. EXPECT rather than ASSERT: an ASSERT would return
    // from the lambda before done is set, and the reader would loop on.
    for (int i = 0; i < 300; ++i) EXPECT_FALSE(writeFileAtomically(path, i % 2 ? a : b));
    done.store(true);
  });
  int reads = 0;
  while (!done.load()) {
    const std::string seen = contents(path);
    ASSERT_TRUE(seen == a || seen == b) << "a read of " << seen.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Without a single read the loop would have checked nothing and the test would pass empty.
  EXPECT_GT(reads, 0);
}

TEST(reportTest, MetricsFileHoldsTheCountersInTheRuntimeDirectory) {
  // The counters belong to the whole process, so what an earlier test counted would show in the
  // exact figures below.
  resetCounters();
  count(channelCounters(0x41).datagramsIn);
  count(chipCounters().droppedWhileLost);
  scratchDir dir;
  // Both spellings must lead to the same file; the second round also replaces the file the first
  // one left.
  for (const std::string& given : {dir.path(), dir.path() + "/"}) {
    SCOPED_TRACE(given);
    ASSERT_FALSE(writeMetrics(given));
    const std::string text = contents(dir.file("metrics.prom"));
    EXPECT_EQ(text, prometheusText(readCounters()));
    EXPECT_NE(text.find("duskvale_datagrams_in_total{channel=\"0x41\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("duskvale_chip_packets_dropped_while_lost_total 1\n"),
              std::string::npos);
  }
  EXPECT_EQ(dir.names(), std::vector<std::string>{"metrics.prom"});
  EXPECT_FALSE(writeMetrics(""));  // no runtime directory: nothing to write, nothing wrong
  // The directory is not created on the way: the error of writeFileAtomically comes back naming
  // the full path of the metrics file.
  const failure f = writeMetrics(dir.file("gone"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->text, "cannot create a temporary file beside " + dir.file("gone/metrics.prom") +
                         ": no such file or directory");
  resetCounters();
}

// Null and empty both give "", which writeMetrics takes as nothing to write. In a list separated
// by colons, what stands before the first colon is used.
TEST(reportTest, RuntimeDirectoryIsTheFirstOfTheList) {
  EXPECT_EQ(runtimeDirectory(nullptr), "");
  EXPECT_EQ(runtimeDirectory(""), "");
  EXPECT_EQ(runtimeDirectory("/run/duskvale"), "/run/duskvale");
  EXPECT_EQ(runtimeDirectory("/run/duskvale:/run/other"), "/run/duskvale");
}

TEST(reportTest, ConsoleAndStatusShowTheCountersAsTheyAre) {
  resetCounters();
  count(channelCounters(0x40).datagramsIn);
  count(channelCounters(0x40).answersToHost);
  countChipReset();
  ::testing::internal::CaptureStdout();
  printCounters();
  // The three counts above appear as "1 datagrams in", "1 to host" and "1 resets"; everything else
  // is zero after the reset. No round trip was measured, so each channel says so in words instead
  // of giving times.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Channel 0x40: 1 datagrams in, 0 refused, 0 dropped at the socket's limit, 0 "
            "incomplete, 0 stale, 0 to chip, 1 to host, 0 without client, no round trip in the "
            "last minute\n"
            "Channel 0x41: 0 datagrams in, 0 refused, 0 dropped at the socket's limit, 0 "
            "incomplete, 0 stale, 0 to chip, 0 to host, 0 without client, no round trip in the "
            "last minute\n"
            "Channel 0x42: 0 datagrams in, 0 refused, 0 dropped at the socket's limit, 0 "
            "incomplete, 0 stale, 0 to chip, 0 to host, 0 without client, no round trip in the "
            "last minute\n"
            "Chip: 0 recoveries, 1 resets, 0 write errors, 0 dropped while the port was lost\n");
  EXPECT_EQ(statusLine("Chip ready"),
            "Chip ready; 0x40: 1 in, 1 out; 0x41: 0 in, 0 out; 0x42: 0 in, 0 out");
  resetCounters();
}

}  // namespace
}  // namespace duskvale
