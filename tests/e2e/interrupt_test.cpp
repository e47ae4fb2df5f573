// The real `update` ended by SIGINT, SIGTERM or SIGHUP while it holds the
// port: waiting for a silent box, or in the middle of an XMODEM transfer.
// The test plays the box on a pseudo-terminal's master and keeps the slave
// open itself, so it sees what the tool leaves behind on the device:
// settings, exclusive flag, lock, and on the line the two CAN bytes that
// stop the box's receiver.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "e2e_paths.h"
#include "process.h"
#include "test_files.h"

namespace padload::test {
namespace {

constexpr int kStepLimitMs = 10000;

const std::string kEnglishLine = "padload: update interrupted; the box may need its update again";
const std::string kGermanLine =
    "padload: Aktualisierung abgebrochen; die Box muss eventuell erneut aktualisiert werden";

constexpr char kNak = 0x15;
constexpr char kAck = 0x06;
constexpr size_t kBlockSize = 132;

// The box's end of the line and the device as the tool finds it.
class Line {
public:
  Line() {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return;
    }
    path_ = name;
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~Line() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  const std::string& path() const { return path_; }
  int slave() const { return slave_; }

  // Reads what the tool sends until `done` holds for it, within the limit.
  bool readUntil(const std::function<bool(const std::string&)>& done, int limitMs = kStepLimitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done(received)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool readAtLeast(size_t size) {
    return readUntil([size](const std::string& r) { return r.size() >= size; });
  }
  void send(const std::string& bytes) { ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }

  std::string received;

private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

bool sameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b) &&
         std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// Keyword, "granted", the echo of every sync character up to 0xAF 0xFE,
// the version line and the download prompt: the tool then waits for the
// receiver's first NAK.
void playUpToTheTransfer(Line& line) {
  ASSERT_TRUE(line.readUntil([](const std::string& r) { return r.find("halvcom") != std::string::npos; }))
      << "no keyword";
  line.send("granted\r\n");
  size_t echoed = line.received.size();
  for (;;) {
    ASSERT_TRUE(line.readAtLeast(echoed + 1)) << "echo synchronisation stalled";
    const std::string fresh = line.received.substr(echoed);
    const size_t start = fresh.find("\xAF\xFE");
    line.send(fresh.substr(0, start));
    if (start != std::string::npos) break;
    echoed = line.received.size();
  }
  line.send("Bootloader Version 24.2\r\nNow start download\r\n");
}

// Two blocks: the first acknowledged, the second left unanswered. The NAK
// asking for the first is repeated, as a receiver does, in case the tool
// took it along with the prompt.
void playToTheSecondBlock(Line& line) {
  playUpToTheTransfer(line);
  const size_t firstBlockEnd = line.received.size() + kBlockSize;
  for (int tries = 0; line.received.size() < firstBlockEnd; ++tries) {
    ASSERT_LT(tries, 20) << "no first block";
    line.send(std::string(1, kNak));
    line.readUntil([&](const std::string& r) { return r.size() >= firstBlockEnd; }, 500);
  }
  line.send(std::string(1, kAck));
  ASSERT_TRUE(line.readAtLeast(line.received.size() + kBlockSize)) << "no second block";
}

enum class Moment { SilentBox, MidTransfer };

struct InterruptCase {
  const char* name;
  int signal;
  Moment moment;
  const char* program;
  const std::string& line;
};
void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class Interrupt : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(Interrupt, PortComesBackAsFoundAndTheRunEndsWithTheSignalsStatus) {
  const InterruptCase& c = GetParam();
  TempDir dir;
  const std::string image = dir.path("image.pad");
  const std::vector<uint32_t> sections = {300, 1000, 700};
  writeFile(image, makePad(makeSectionedPayload(0x180002, sections, 11), 5, 0x10, 0x180002));

  Line line;
  termios before{};
  ASSERT_EQ(tcgetattr(line.slave(), &before), 0);

  Process tool({kBinaryDir + "/" + c.program, "-p", "2", image}, {"PADLOAD_COM2=" + line.path()});
  size_t sentBeforeSignal = 0;
  if (c.moment == Moment::SilentBox) {
    ASSERT_TRUE(line.readUntil([](const std::string& r) { return r.find("halvcom") != std::string::npos; }));
  } else {
    playToTheSecondBlock(line);
  }
  sentBeforeSignal = line.received.size();
  ASSERT_EQ(kill(tool.pid(), c.signal), 0);

  EXPECT_EQ(tool.exitCode(kStepLimitMs), 128 + c.signal);
  EXPECT_TRUE(tool.err.ends_with("\n" + c.line + "\n")) << tool.err;
  if (c.moment == Moment::MidTransfer) {
    line.readAtLeast(sentBeforeSignal + 2);
    EXPECT_EQ(line.received.substr(sentBeforeSignal), "\x18\x18");
  }

  termios after{};
  ASSERT_EQ(tcgetattr(line.slave(), &after), 0);
  EXPECT_TRUE(sameSettings(before, after)) << "the device keeps the tool's settings";
  int exclusive = -1;
  ASSERT_EQ(ioctl(line.slave(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  const int fresh = ::open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fresh, 0) << std::strerror(errno);
  EXPECT_EQ(flock(fresh, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::close(fresh);
}

INSTANTIATE_TEST_SUITE_P(
    , Interrupt,
    ::testing::Values(InterruptCase{"SigintWhileTheBoxIsSilent", SIGINT, Moment::SilentBox, "update", kEnglishLine},
                      InterruptCase{"SigtermWhileTheBoxIsSilent", SIGTERM, Moment::SilentBox, "update", kEnglishLine},
                      InterruptCase{"SighupWhileTheBoxIsSilent", SIGHUP, Moment::SilentBox, "aktualisieren",
                                    kGermanLine},
                      InterruptCase{"SigintMidTransfer", SIGINT, Moment::MidTransfer, "update", kEnglishLine},
                      InterruptCase{"SigtermMidTransfer", SIGTERM, Moment::MidTransfer, "aktualisieren", kGermanLine},
                      InterruptCase{"SighupMidTransfer", SIGHUP, Moment::MidTransfer, "update", kEnglishLine}),
    [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

// A trace of an interrupted run ends with the interruption: the cancel
// bytes the handler sent and the signal, after the records written out
// before it; padtool reads it and says so.
TEST(InterruptedTrace, EndsWithTheCancelBytesAndTheSignalAndReadsBack) {
  TempDir dir;
  const std::string image = dir.path("image.pad");
  const std::vector<uint32_t> sections = {300, 1000, 700};
  writeFile(image, makePad(makeSectionedPayload(0x180002, sections, 11), 5, 0x10, 0x180002));
  const std::string trace = dir.path("run.trace");
  Line line;
  Process tool({kUpdate, "-p", "2", image}, {"PADLOAD_COM2=" + line.path(), "PADLOAD_TRACE=" + trace});
  playToTheSecondBlock(line);
  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  EXPECT_EQ(tool.exitCode(kStepLimitMs), 128 + SIGINT);

  const std::string text = readFile(trace);
  ASSERT_TRUE(text.starts_with("padload-trace 1\n")) << text;
  // "T > 18 18" and "T interrupted 2" with one time, at the very end.
  const size_t cancel = text.rfind(" > 18 18\n");
  ASSERT_NE(cancel, std::string::npos) << text;
  const size_t lineStart = text.rfind('\n', cancel) + 1;
  const std::string time = text.substr(lineStart, cancel - lineStart);
  EXPECT_TRUE(text.ends_with(time + " > 18 18\n" + time + " interrupted 2\n")) << text.substr(lineStart);

  Process reader({kPadtool, "trace", trace});
  ASSERT_EQ(reader.exitCode(kStepLimitMs), 0) << reader.err;
  EXPECT_NE(reader.out.find("tool: CAN CAN (transfer cancelled)\n"), std::string::npos) << reader.out;
  EXPECT_NE(reader.out.find("the run was interrupted (signal 2, SIGINT (Ctrl-C))"), std::string::npos) << reader.out;

  // boxsim replays it to the interruption (the handler's cancel bytes are
  // not the dialogue's; a replayed tool is not interrupted).
  Process replay({kBoxsim, "--quiet", "--timeout", "100", "--replay", trace, "--", kUpdate, image});
  replay.closeInput();
  EXPECT_EQ(replay.exitCode(60000), 0) << replay.err;
  EXPECT_NE(replay.err.find("boxsim: replay matched up to the interruption: "), std::string::npos) << replay.err;
  EXPECT_NE(replay.err.find("until the tool was interrupted (SIGINT)"), std::string::npos) << replay.err;
}

// Between two boxes of loop mode the port is closed: there is nothing to
// give back and no update to call interrupted.
TEST(InterruptWithoutPort, AtTheLoopPromptTheRunJustEnds) {
  TempDir dir;
  const std::string image = dir.path("image.pad");
  const std::vector<uint32_t> sections = {300};
  writeFile(image, makePad(makeSectionedPayload(0x180002, sections, 11), 5, 0x10, 0x180002));
  Process box({kBoxsim, "--link", dir.path("tty"), "--out", dir.path("out.pad"),
               "--boxes", "2", "--timeout", "25"});
  ASSERT_TRUE(box.collect("\n", kStepLimitMs));
  Process tool({kUpdate, "-l", "-p", "2", image}, {"PADLOAD_COM2=" + dir.path("tty")});
  ASSERT_TRUE(tool.collect("Update another box (y/n)? [y]\n", 30000));

  ASSERT_EQ(kill(tool.pid(), SIGINT), 0);
  EXPECT_EQ(tool.exitCode(kStepLimitMs), 128 + SIGINT);
  EXPECT_EQ(tool.err, "");
}

}  // namespace
}  // namespace padload::test
