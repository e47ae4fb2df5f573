// A box that stops mid-transfer (boxsim held with SIGSTOP, as a box switched
// off on a plain RS-232 line that signals nothing) is waited for without a
// limit, but the operator hears after a while what the tool waits for. A box
// that comes back finishes the update; one that never does leaves the run to
// Ctrl-C or a hang-up. Each case takes the notice's real delay (20-30 s).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pad_images.h"
#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using padload::test::Process;

using padload::test::kBoxsim;
using padload::test::kUpdate;

struct StoppedBox {
  const char* name;
  const char* version;
  uint8_t type;
  uint32_t id;
  const char* progress;   // on stdout once the transfer runs
  const char* awaited;    // what the notice says the tool waits for
  int noticeAfterS;
  bool resumes;           // SIGCONT after the notice; otherwise boxsim is killed
};
void PrintTo(const StoppedBox& c, std::ostream* os) { *os << c.name; }

const StoppedBox kCases[] = {
    // No CTS on a pseudo-terminal: the tool's writes without a limit wait
    // for the stopped box to read.
    {"MenuBoxStopsAndComesBack", "4.2", 4, 0x40002, "%", "waiting for the box to take the bytes sent to it", 30, true},
    {"XmodemBoxStopsForGood", "24.2", 0x10, 0x180002, "% transmitted", "waiting for the box to answer the XMODEM block",
     20, false},
};

class StoppedBoxsim : public ::testing::TestWithParam<StoppedBox> {
protected:
  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

TEST_P(StoppedBoxsim, ToolSaysWhatItWaitsForAndCtrlCIsNamed) {
  const StoppedBox& c = GetParam();
  // About 200 KB at a paced 115200 bit/s: some 17 s on the line, so the
  // box is stopped well inside the transfer. The menu box gets it
  // compressed: random bytes, which do not shrink.
  const std::vector<uint32_t> lengths{100000, 100000};
  std::vector<uint8_t> payload = padload::makeSectionedPayload(c.id, lengths, 3);
  if (c.type == 4) {
    std::mt19937 random(5);
    for (uint8_t& b : payload) b = static_cast<uint8_t>(random());
  }
  const fs::path imagePath = temp_.write("image.pad", padload::makePad(payload, 5, c.type, c.id));
  const std::string tty = (dir_ / "tty").string();

  Process box({kBoxsim, "--version", c.version, "--link", tty, "--out", (dir_ / "out.pad").string(), "--line-rate",
               "115200", "--timeout", "120"});
  ASSERT_TRUE(box.collect("\n", 10000));
  Process tool({kUpdate, "-p", "2", imagePath.string()}, {"PADLOAD_COM2=" + tty});
  tool.closeInput();
  ASSERT_TRUE(tool.collect(c.progress, 20000));
  ASSERT_EQ(kill(box.pid(), SIGSTOP), 0);

  const std::string notice = "padload: " + tty + ": " + c.awaited;
  // A pseudo-terminal goes on taking the tool's bytes for a while after its
  // reader stopped (the kernel buffers them): the quiet time starts when
  // the last of them went in, up to half a minute after the stop.
  const bool told = tool.collectErr(notice, (c.noticeAfterS + 60) * 1000);
  ASSERT_EQ(kill(box.pid(), c.resumes ? SIGCONT : SIGKILL), 0);
  ASSERT_TRUE(told);
  const std::string line = tool.err.substr(tool.err.find(notice));
  EXPECT_NE(line.find("the box may be switched off, the cable loose or on another port; Ctrl-C ends the run and "
                      "restores the port\n"),
            std::string::npos)
      << line;
  // The notice names the time waited, at least the notice's delay.
  const size_t at = line.find("nothing for ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoi(line.substr(at + 12)), c.noticeAfterS);

  if (c.resumes) {
    EXPECT_EQ(tool.exitCode(60000), 0) << tool.out << tool.err;
    EXPECT_EQ(box.exitCode(10000), 0) << box.err;
  } else {
    // The line goes with boxsim: the tool ends with the hang-up.
    EXPECT_EQ(tool.exitCode(15000), 1) << tool.err;
    box.exitCode(5000);
  }
  // One notice, not a loop.
  EXPECT_EQ(tool.err.find(notice, tool.err.find(notice) + 1), std::string::npos) << tool.err;
}

// A paced menu box that falls silent mid-stream while the tool writes with
// its write time-out: the notice and the watcher's `waiting` event come
// (however the cut-short writes fall), and the progress the watcher hears
// never runs ahead of what the box took by more than the pseudo-terminal's
// buffer and boxsim's own intake.
TEST(SilentBoxsim, AStreamThatStopsIsAnnouncedAndItsProgressStaysWithTheBox) {
  padload::test::TempDir temp;
  const fs::path dir = temp.dir();
  const std::vector<uint32_t> lengths{100000, 100000};
  std::vector<uint8_t> payload = padload::makeSectionedPayload(0x40002, lengths, 3);
  const fs::path imagePath = temp.write("image.pad", padload::makePad(payload, 5, 4, 0x40002));
  const std::string tty = (dir / "tty").string();
  const std::string events = (dir / "events.jsonl").string();
  constexpr uint64_t kBoxTakes = 20000;
  constexpr uint64_t kBuffered = 64 * 1024 + 4096;

  Process box({kBoxsim, "--version", "4.2", "--link", tty, "--out", (dir / "out.pad").string(), "--line-rate",
               "115200", "--stream-fault", "silence:" + std::to_string(kBoxTakes), "--timeout", "300"});
  ASSERT_TRUE(box.collect("\n", 10000));
  Process tool({kUpdate, "-p", "2", imagePath.string()}, {"PADLOAD_COM2=" + tty, "PADLOAD_STATUS_FILE=" + events});
  tool.closeInput();
  const std::string notice = "padload: " + tty + ": waiting for the box to take the bytes sent to it";
  const bool told = tool.collectErr(notice, 240000);
  ASSERT_EQ(kill(box.pid(), SIGKILL), 0);
  EXPECT_EQ(tool.exitCode(60000), 1) << tool.err;
  box.exitCode(10000);
  ASSERT_TRUE(told) << tool.err;

  std::ifstream in(events);
  std::string line;
  bool waiting = false;
  uint64_t mostProgress = 0;
  while (std::getline(in, line)) {
    if (line.find("\"event\":\"waiting\"") != std::string::npos &&
        line.find("\"for\":\"line_takes_bytes\"") != std::string::npos)
      waiting = true;
    const size_t at = line.find("\"bytes\":");
    if (line.find("\"event\":\"progress\"") != std::string::npos && at != std::string::npos)
      mostProgress = std::max<uint64_t>(mostProgress, std::stoull(line.substr(at + 8)));
  }
  EXPECT_TRUE(waiting);
  EXPECT_LE(mostProgress, kBoxTakes + kBuffered);
}

INSTANTIATE_TEST_SUITE_P(, StoppedBoxsim, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StoppedBox>& info) { return info.param.name; });

}  // namespace
