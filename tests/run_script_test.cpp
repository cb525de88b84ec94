// make run's script (tools/run.sh) with the built daemon and simulator: it picks free ports,
// keeps the simulator for a configuration that names no device, and ends cleanly on Ctrl-C.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/udp.h"

namespace duskvale {
namespace {

using namespace std::chrono_literals;

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script is this machine's shell; under the board's emulator it could not start the
    // ARM programs.
    if (testing::underEmulation()) GTEST_SKIP() << "a host shell cannot run under the emulator";
  }

  // Whatever a failed test left of the group goes with it.
  void TearDown() override {
    if (group_ > 0) ::kill(-group_, SIGKILL);
  }

  // tools/run.sh in a process group of its own, as a terminal's foreground job is: Ctrl-C
  // reaches the script and the programs it started alike.
  std::unique_ptr<testing::process> start(const std::string& config, const std::string& ports) {
    std::vector<std::string> args = {DUSKVALE_BINARY_DIR};
    if (!config.empty()) args.push_back(config);
    auto p = std::make_unique<testing::process>(
        std::string(DUSKVALE_SOURCE_DIR) + "/tools/run.sh", args,
        testing::processOptions{"", {"RUN_DIR=" + dir_.path() + "/run", "RUN_PORTS=" + ports}, {}});
    group_ = p->pid();
    return p;
  }
  // Ctrl-C: SIGINT to the whole group.
  static void interrupt(const testing::process& p) { ::kill(-p.pid(), SIGINT); }
  // Lines until one holds `text` (it included), or all that came before `timeout`.
  static std::string linesUntil(testing::process& p, const std::string& text,
                                std::chrono::milliseconds timeout = 30s) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = p.readLine(1s);
      if (!line) continue;
      seen += *line + "\n";
      if (line->find(text) != std::string::npos) break;
    }
    return seen;
  }
  // Ctrl-C once the chip has answered: the script says so and ends with status 0, the
  // simulator's link gone with the simulator, and nothing of the group left.
  void expectCleanEnd(testing::process& p) {
    const std::string said = linesUntil(p, "Version: ");
    ASSERT_NE(said.find("Product ID: AMBE3003F"), std::string::npos) << said;
    interrupt(p);
    EXPECT_EQ(p.wait(20s), 0);
    EXPECT_NE(p.allStdout().find("make run: ended"), std::string::npos);
    struct stat st {};
    EXPECT_NE(lstat((dir_.path() + "/run/chip").c_str(), &st), 0) << "the simulator still runs";
    EXPECT_NE(::kill(-p.pid(), 0), 0) << "a program of make run still runs";
  }
  static std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::tempDir dir_;
  pid_t group_ = -1;
};

// A port held by another program is passed over for the next three free ones.
TEST_F(RunScriptTest, TakesFreePortsAndEndsCleanlyOnCtrlC) {
  testing::udpPeer holder;  // holds a port of the range
  const int p = holder.localPort();
  auto run = start("", std::to_string(p) + "-" + std::to_string(p + 3));
  const std::string said = linesUntil(*run, "Hosts: UDP ports");
  EXPECT_NE(said.find("Hosts: UDP ports " + std::to_string(p + 1) + ", " + std::to_string(p + 2) +
                      ", " + std::to_string(p + 3) + "."),
            std::string::npos)
      << said;
  expectCleanEnd(*run);
  EXPECT_NE(fileText(dir_.path() + "/run/config.ini").find("udpport1 = " + std::to_string(p + 1)),
            std::string::npos);
}

TEST_F(RunScriptTest, NoFreePortsIsSaidAndEndsWithStatus1) {
  testing::udpPeer holder;
  const int p = holder.localPort();
  auto run = start("", std::to_string(p) + "-" + std::to_string(p + 2));
  EXPECT_EQ(run->wait(20s), 1);
  EXPECT_EQ(run->allStderr(), "make run: no three free UDP ports in a row from " +
                                  std::to_string(p) + " to " + std::to_string(p + 2) +
                                  "; ss -ulpn shows who holds them\n");
  struct stat st {};
  EXPECT_NE(lstat((dir_.path() + "/run/chip").c_str(), &st), 0) << "a simulator was started";
}

// The packaged sample names no serial device: make run CONFIG= runs the user's file on the
// simulator, through a copy whose last comport line names it.
TEST_F(RunScriptTest, AConfigurationWithoutADeviceKeepsTheSimulator) {
  const std::string config =
      dir_.write("mine.ini",
                 "[SERIAL]\ncomport =\n[DUSKVALE]\nudpport1 = 0\nudpport2 = 0\n"
                 "udpport3 = 0\n");
  auto run = start(config, "2460-2559");
  const std::string said = linesUntil(*run, "names no serial device");
  EXPECT_NE(said.find(config + " names no serial device: the chip simulator on "),
            std::string::npos)
      << said;
  expectCleanEnd(*run);
  const std::string copy = fileText(dir_.path() + "/run/config.ini");
  EXPECT_EQ(copy.rfind(fileText(config), 0), 0u) << copy;
  EXPECT_NE(copy.find("[SERIAL]\ncomport = " + dir_.path() + "/run/chip\n"), std::string::npos)
      << copy;
}

}  // namespace
}  // namespace duskvale
