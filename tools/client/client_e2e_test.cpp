// duskvale-client end to end: the real client against the real daemon, with the chip
// simulator (or a silent pseudo-terminal) as the chip, over loopback UDP.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/process.h"
#include "tests/support/pty.h"
#include "tools/client/frames.h"
#include "tools/client/wav.h"

namespace duskvale::client {
namespace {

using namespace std::chrono_literals;
using duskvale::testing::builtExecutable;
using duskvale::testing::daemonConfig;
using duskvale::testing::freePorts;
using duskvale::testing::process;
using duskvale::testing::ptyPair;
using duskvale::testing::tempDir;
using duskvale::testing::waitTaken;

const char kVersion[] = "V120.E100.XXXX.C106.G514.R009.B0010411.C0020208";

struct outcome {
  int status;
  std::string out;
  std::string err;
};

class clientTest : public ::testing::Test {
 protected:
  // The daemon on the chip simulator, which answers like the chip and codes speech with a
  // simple stand-in codec.
  void startWithSimulator(const std::string& extra = "") {
    simulator = std::make_unique<process>(builtExecutable("duskvale-chipsim"),
                                          std::vector<std::string>{});
    auto path = simulator->readLine();
    ASSERT_TRUE(path);
    startDaemon(*path, extra);
    ASSERT_TRUE(daemon->waitForLine("Product ID: AMBE3003F", 10s));
  }

  void startDaemon(const std::string& comport, const std::string& extra = "") {
    ports = freePorts(3);
    daemon = std::make_unique<process>(
        builtExecutable("duskvale"),
        std::vector<std::string>{"-config",
                                 dir.write("c.ini", daemonConfig(comport, ports, extra))});
    for (uint16_t p : ports) ASSERT_TRUE(waitTaken(p)) << "port " << p;
  }

  outcome client(std::vector<std::string> args) {
    process c(builtExecutable("duskvale-client"), args, dir.path());
    auto status = c.wait(60s);
    return {status.value_or(-1000), c.allStdout(), c.allStderr()};
  }

  std::string port(int index) const { return std::to_string(ports[index]); }

  std::string writeWav(const std::string& name, const std::vector<int16_t>& samples) {
    bytes file = buildWav(samples);
    return dir.write(name, std::string(file.begin(), file.end()));
  }

  bytes readFile(const std::string& name) {
    std::ifstream f(dir.path() + "/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(f), {});
  }

  std::vector<int16_t> readWav(const std::string& name) {
    std::vector<int16_t> samples;
    auto err = parseWav(readFile(name), samples);
    EXPECT_FALSE(err) << name << ": " << (err ? err->text : "");
    return samples;
  }

  bool exists(const std::string& name) {
    struct stat st;
    return stat((dir.path() + "/" + name).c_str(), &st) == 0;
  }

  tempDir dir;
  std::vector<uint16_t> ports;
  std::unique_ptr<process> simulator;
  std::unique_ptr<process> daemon;
};

TEST_F(clientTest, InfoShowsTheChipAsTheHostSeesIt) {
  startWithSimulator();
  auto r = client({"info", "--port", port(2)});
  EXPECT_EQ(r.status, 0) << r.err;
  // The daemon shows hosts a single-channel chip: the eighth character becomes '0'.
  EXPECT_EQ(r.out, std::string("Product ID: AMBE3000F\nVersion: ") + kVersion + "\n");
  EXPECT_EQ(r.err, "");
}

// 12 s of audio: far more frames than the window, so every one must come back through the
// daemon and the chip without loss, and in order.
TEST_F(clientTest, EncodeDecodeAndTranscodeCarryEveryFrame) {
  startWithSimulator();
  constexpr size_t kFrames = 600;
  writeWav("in.wav", std::vector<int16_t>(kFrames * 160, 1000));

  auto enc = client({"encode", "in.wav", "out.frames", "--port", port(1)});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_EQ(enc.out, "encode: 600 frames, 9000 bytes -> out.frames\n");
  EXPECT_EQ(enc.err, "");  // no progress line on a pipe
  // The stand-in codec: eight segment levels of 1000 / 128 = 8, and no sign change.
  const bytes frame = {0x61, 0x00, 0x0B, 0x01, 0x01, 0x48, 8, 8, 8, 8, 8, 8, 8, 8, 0};
  bytes frames = readFile("out.frames");
  ASSERT_EQ(frames.size(), kFrames * frame.size());
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(std::equal(frame.begin(), frame.end(), frames.begin() + i * frame.size())) << i;
  }

  auto dec = client({"decode", "out.frames", "back.wav", "--port", port(2), "--window", "3"});
  ASSERT_EQ(dec.status, 0) << dec.err;
  EXPECT_EQ(dec.out, "decode: 600 frames -> back.wav\n");
  EXPECT_EQ(readWav("back.wav"), std::vector<int16_t>(kFrames * 160, 8 * 128));

  auto tr = client({"transcode", "in.wav", "tr.wav", "--port", port(0)});
  ASSERT_EQ(tr.status, 0) << tr.err;
  EXPECT_EQ(readFile("tr.wav"), readFile("back.wav"));
}

// The chip codes no frame of 0x99 bits, so it refuses these rate parameters; the client says
// so and codes nothing, where it would otherwise get frames at the old rate.
TEST_F(clientTest, ARateTheChipRefusesIsAnError) {
  startWithSimulator();
  writeWav("in.wav", std::vector<int16_t>(1600, 500));
  auto r = client({"encode", "in.wav", "out.frames", "--port", port(1), "--rate",
                   "043107540000000000007099"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "duskvale-client: rate parameters refused by the chip behind 127.0.0.1 port " +
                       port(1) + ": status 0x01\n");
  EXPECT_EQ(r.out, "");

  // A rate it codes (49-bit frames) is taken, and the frames come back at it.
  auto ok = client({"encode", "in.wav", "out.frames", "--port", port(1), "--rate",
                    "043107540000000000007031"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  const bytes frames = readFile("out.frames");
  ASSERT_GT(frames.size(), 5u);
  EXPECT_EQ(frames[5], 0x31);
}

// Gains set by one client stay with the port for the next one, which sets none, until another
// sets them again: the stand-in codec's level bytes show the input gain the chip heard.
TEST_F(clientTest, GainsSetOnAPortStayForTheNextClient) {
  startWithSimulator();
  writeWav("in.wav", std::vector<int16_t>(160, 1000));
  auto levelAfter = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"encode", "in.wav", "out.frames", "--port", port(1)});
    auto r = client(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const bytes frame = readFile("out.frames");
    return frame.size() > 6 ? int{frame[6]} : -1;  // the first segment's level
  };
  EXPECT_EQ(levelAfter({}), 8);                       // 1000 / 128
  EXPECT_EQ(levelAfter({"--gain", "6", "0"}), 16);    // about twice the amplitude
  EXPECT_EQ(levelAfter({}), 16);                      // still set for whoever comes next
  EXPECT_EQ(levelAfter({"--gain", "-6", "0"}), 4);
  EXPECT_EQ(levelAfter({"--gain=0", "0"}), 8);
  // Another port's channel never had its gains changed.
  auto other = client({"encode", "in.wav", "other.frames", "--port", port(2)});
  ASSERT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(readFile("other.frames").at(6), 8);
}

// With an allow list, the client on the daemon's own machine is served only from an address
// on it: --source picks that address.
TEST_F(clientTest, SourceAddressIsWhatTheAllowListJudges) {
  startWithSimulator("[SECURITY]\nallowfrom = 127.0.0.2\n");
  auto allowed = client({"info", "--port", port(0), "--source", "127.0.0.2"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_EQ(allowed.out, std::string("Product ID: AMBE3000F\nVersion: ") + kVersion + "\n");

  auto refused = client({"info", "--port", port(0), "--timeout", "300"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "duskvale-client: product ID from 127.0.0.1 port " + port(0) +
                             ": no answer within 300 ms\n");

  // From a --source the list refuses, the silence is put down to the list.
  auto named = client({"info", "--port", port(0), "--timeout", "300", "--source", "127.0.0.3"});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.err, "duskvale-client: product ID from 127.0.0.1 port " + port(0) +
                           ": no answer within 300 ms; nothing at all came back to 127.0.0.3: is "
                           "it on the daemon's SECURITY.allowfrom? The daemon drops every "
                           "datagram from an address that is not, and its console names each "
                           "refused sender\n");
}

TEST_F(clientTest, ShortLastFrameIsFilledWithSilence) {
  startWithSimulator();
  writeWav("short.wav", std::vector<int16_t>(100, -3000));
  auto r = client({"transcode", "short.wav", "back.wav", "--port", port(0)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readWav("back.wav").size(), 160u);
}

TEST_F(clientTest, WavInTheWrongFormatIsRefusedBeforeAnythingIsSent) {
  bytes stereo = buildWav(std::vector<int16_t>(320, 0));
  stereo[22] = 2;  // channels
  dir.write("stereo.wav", std::string(stereo.begin(), stereo.end()));
  auto r = client({"encode", "stereo.wav", "out.frames", "--port", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "duskvale-client: stereo.wav: need 16-bit PCM, mono, 8000 Hz; this file is PCM, "
            "2 channels, 8000 Hz, 16-bit; convert it: sox stereo.wav -r 8000 -c 1 -b 16 -e "
            "signed-integer stereo-8k.wav\n");
  EXPECT_FALSE(exists("out.frames"));
}

// An output that cannot be written is found before the chip works for it.
TEST_F(clientTest, AnOutputThatCannotBeWrittenIsRefusedBeforeAnythingIsSent) {
  writeWav("in.wav", std::vector<int16_t>(320, 0));
  auto r = client({"transcode", "in.wav", "no/such/dir/back.wav", "--port", "9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "duskvale-client: cannot write no/such/dir/back.wav: no such file or directory\n");
  // A file that is there is not truncated by the look.
  dir.write("kept.wav", "keep");
  auto kept = client({"transcode", "in.wav", "kept.wav", "--port", "9", "--timeout", "200"});
  EXPECT_EQ(kept.status, 1);
  EXPECT_EQ(kept.err.find("cannot write"), std::string::npos) << kept.err;
  std::ifstream f(dir.path() + "/kept.wav");
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep");
}

TEST_F(clientTest, PortWithoutDaemonIsNamedAsSuch) {
  std::string free = std::to_string(freePorts(1)[0]);
  auto r = client({"info", "--port", free});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "duskvale-client: product ID from 127.0.0.1 port " + free +
                       ": nothing answers on udp 127.0.0.1 port " + free +
                       " (connection refused): is duskvale running with this port configured?\n");
  EXPECT_EQ(r.out, "");
}

// The daemon runs, but nothing answers on the serial line: the daemon still acknowledges rate
// parameters itself, and the client then says that the chip is silent.
TEST_F(clientTest, SilentChipIsAnErrorAfterTheTimeout) {
  ptyPair chip;
  startDaemon(chip.slavePath());
  auto r = client({"info", "--port", port(1), "--timeout", "500", "--rate",
                   "013007634000000000000048"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "duskvale-client: product ID from 127.0.0.1 port " + port(1) +
                       ": no answer within 500 ms\n");

  writeWav("in.wav", std::vector<int16_t>(1600, 500));
  auto enc = client({"encode", "in.wav", "out.frames", "--port", port(1), "--timeout", "300"});
  EXPECT_EQ(enc.status, 1);
  EXPECT_EQ(enc.err, "duskvale-client: encode through 127.0.0.1 port " + port(1) +
                         ": the chip answered 0 of 10 frames, then nothing for 300 ms\n");
  EXPECT_FALSE(exists("out.frames"));
}

}  // namespace
}  // namespace duskvale::client
