// Drives the box simulator from the tool's side of the line: the test opens
// boxsim's pseudo-terminal like the tool opens its COM port and speaks the
// box's protocol by hand.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image/pad_format.h"
#include "pad_images.h"
#include "process.h"
#include "support/e2e_paths.h"
#include "support/test_files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSoh = 0x01, kEot = 0x04, kAck = 0x06, kNak = 0x15;
using padload::test::kBoxsim;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A sample image for a box: two sections carrying the id, as the XMODEM
// bootloaders take them.
Bytes sampleImage(uint32_t id, uint8_t type = 0x10) {
  const uint32_t lengths[] = {100, 300};
  return padload::makePad(padload::makeSectionedPayload(id, lengths, 7), 5, type, id);
}

// One boxsim process, with its line linked into a temporary directory.
class Boxsim {
public:
  Boxsim(const fs::path& dir, std::vector<std::string> args) : dir_(dir) {
    args.insert(args.begin(), {kBoxsim, "--link", (dir / "tty").string(), "--out", (dir / "out.pad").string(),
                               "--timeout", "60"});
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, kBoxsim.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Without a command boxsim prints its line's path first: once it is
    // there, the link exists too.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') slavePath_ += c;
    close(out[0]);
  }
  ~Boxsim() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  fs::path link() const { return dir_ / "tty"; }
  const std::string& slavePath() const { return slavePath_; }

  int exitCode() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string stderrText() const { return readFile(dir_ / "stderr"); }

private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string slavePath_;
};

// The tool's end of the line.
class ToolSide {
public:
  explicit ToolSide(const fs::path& path, speed_t speed = B115200) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0) << path;
    setSpeed(speed);
  }
  ~ToolSide() { closePort(); }

  void setSpeed(speed_t speed) {
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetspeed(&tio, speed);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  // CTS flow control and parity as a tool would ask for them (on a
  // pseudo-terminal parity shows only as INPCK).
  void setHandshake(bool ctsFlow, bool parity) {
    termios tio{};
    tcgetattr(fd_, &tio);
    tio.c_cflag = ctsFlow ? (tio.c_cflag | CRTSCTS) : (tio.c_cflag & ~tcflag_t(CRTSCTS));
    tio.c_cflag = parity ? (tio.c_cflag | PARENB) : (tio.c_cflag & ~tcflag_t(PARENB));
    tio.c_iflag = parity ? (tio.c_iflag | INPCK) : (tio.c_iflag & ~tcflag_t(INPCK));
    tcsetattr(fd_, TCSANOW, &tio);
  }
  void closePort() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void send(const Bytes& bytes) { ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void send(const std::string& text) { send(Bytes(text.begin(), text.end())); }

  // Collects what the box sends until `text` is in it or the time is up.
  // `failed` tells whether the line hung up meanwhile.
  std::string readUntil(const std::string& text, int timeoutMs = 5000) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[512];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        failed = true;
        break;
      }
      got.append(buffer, size_t(n));
    }
    return got;
  }

  // Keyword and "granted".
  void reach() {
    send(" halvcom");
    EXPECT_NE(readUntil("granted\r\n").find("granted\r\n"), std::string::npos);
  }
  // Sends the sync characters one by one and returns what came back for
  // each ('-' for nothing within 300 ms); then the start bytes.
  std::string synchronise(const std::string& characters) {
    std::string echoes;
    for (char c : characters) {
      send(std::string(1, c));
      std::string echo = readUntil(std::string(1, c), 300);
      echoes += echo.empty() ? '-' : echo.back();
    }
    send(Bytes{0xAF, 0xFE});
    return echoes;
  }
  // Keyword, "granted", echo synchronisation, start bytes; returns the rest
  // up to the download prompt.
  std::string connect() {
    reach();
    EXPECT_EQ(synchronise("01"), "01");
    return readUntil("Now start download\r\n");
  }
  // Block 1 with the first 128 bytes of `data`, sent at once.
  void sendFirstBlock(Bytes data) {
    data.resize(128, 0x1A);
    Bytes packet{kSoh, 1, 254};
    packet.insert(packet.end(), data.begin(), data.end());
    packet.push_back(padload::byteSum({packet.data() + 3, 128}) & 0xff);
    send(packet);
  }

  struct Transfer {
    bool complete = false;  // EOT sent
    int naks = 0;           // NAKs after the first block went out
  };
  // A minimal XMODEM sender: waits for the first NAK, resends on NAK.
  Transfer sendXmodem(Bytes data) {
    Transfer t;
    data.resize((data.size() + 127) / 128 * 128, 0x1A);
    if (readUntil(std::string(1, char(kNak))).find(char(kNak)) == std::string::npos) return t;
    for (size_t block = 0; block < data.size() / 128;) {
      uint8_t number = uint8_t(block + 1);
      Bytes packet{kSoh, number, uint8_t(255 - number)};
      packet.insert(packet.end(), data.begin() + long(block * 128), data.begin() + long(block * 128 + 128));
      packet.push_back(padload::byteSum({packet.data() + 3, 128}) & 0xff);
      send(packet);
      std::optional<uint8_t> answer = readControlByte();
      if (!answer) return t;
      if (*answer == kAck) {
        ++block;
      } else {
        ++t.naks;
      }
    }
    send(Bytes{kEot});
    t.complete = true;
    return t;
  }

  bool failed = false;

private:
  // The receiver's next ACK or NAK; nothing when the line fails or stays
  // silent for 3 s.
  std::optional<uint8_t> readControlByte() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return std::nullopt;
      uint8_t byte = 0;
      if (read(fd_, &byte, 1) != 1) {
        failed = true;
        return std::nullopt;
      }
      if (byte == kAck || byte == kNak) return byte;
    }
  }

  int fd_ = -1;
};

class BoxsimTest : public ::testing::Test {
protected:
  padload::test::TempDir temp_;
  const fs::path dir_ = temp_.dir();
};

TEST_F(BoxsimTest, TakesAnImageAndWritesItOut) {
  Boxsim box(dir_, {"--version", "24.2"});
  ToolSide tool(box.link());
  EXPECT_EQ(tool.connect(), "Bootloader Version 24.2\r\nNow start download\r\n");
  Bytes image = sampleImage(0x180002);
  ASSERT_TRUE(tool.sendXmodem(image).complete);
  EXPECT_NE(tool.readUntil("finished!\r\n").find("\r\nfinished!\r\n"), std::string::npos);
  tool.closePort();

  EXPECT_EQ(box.exitCode(), 0);
  EXPECT_EQ(readFile(dir_ / "out.pad"), std::string(image.begin(), image.end()));
  EXPECT_NE(box.stderrText().find("box 1: image received intact, " + std::to_string(image.size()) +
                                  " bytes, type 0x10, id 0x00180002 -> "),
            std::string::npos)
      << box.stderrText();
}

TEST_F(BoxsimTest, AnnouncesTheVersionInEitherForm) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--version", "23.1"}, "Bootloader Version 23.1\r\n"},
      {{"--version", "24.2", "--hex"}, "Bootloader Version: 18.2\r\n"},
      {{"--version", "ffff.ffff"}, "Bootloader Version: ffff.ffff\r\n"},
      {{"--version", "24.2", "--report-version", "24.3"}, "Bootloader Version 24.3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Boxsim box(dir_, c.args);
    ToolSide tool(box.link());
    EXPECT_EQ(tool.connect(), c.line + "Now start download\r\n");
    // Letting go of the port before the image came fails the box.
    tool.closePort();
    EXPECT_EQ(box.exitCode(), 1);
    EXPECT_NE(box.stderrText().find("the tool closed the port"), std::string::npos) << box.stderrText();
  }
}

TEST_F(BoxsimTest, DropsWhatArrivesAtTheWrongSpeed) {
  Boxsim box(dir_, {"--version", "24.2"});
  ToolSide tool(box.link(), B38400);
  tool.send(" halvcom");
  EXPECT_EQ(tool.readUntil("granted", 300), "");
  tool.setSpeed(B115200);
  tool.send(" halvcom");
  EXPECT_EQ(tool.readUntil("granted\r\n"), "granted\r\n");
  tool.closePort();
  EXPECT_EQ(box.exitCode(), 1);
  EXPECT_NE(box.stderrText().find("dropped 8 bytes sent while the line ran at 38400 bit/s"), std::string::npos)
      << box.stderrText();
}

TEST_F(BoxsimTest, ImageFaultsAndInjectedFaults) {
  Bytes badSum = sampleImage(0x180002);
  badSum[20] ^= 0x01;
  Bytes stop{0x00, 0x00, 0x01, 0x91};
  stop.resize(400, 0x12);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes image;
    bool completes;         // the sender gets its EOT out
    bool sawNaks;           // the box rejected blocks on the way
    std::string boxAnswer;  // what the box says after the transfer
    int exitCode;
    std::string verdict;
  };
  const Case cases[] = {
      {"wrong id", {}, sampleImage(0x180003), true, false,
       "ERROR: wrong image id 0x00180003, box is 0x00180002\r\n", 1, "image rejected: wrong image id"},
      {"bad sum", {}, badSum, true, false, "ERROR: bad image", 1, "image rejected: bad image"},
      {"family B on a family A box", {"--version", "24.3"}, sampleImage(0x180003, 0x20), true, false,
       "ERROR: image type 0x20 not accepted\r\n", 1, "image rejected"},
      {"stop transfer", {}, stop, true, false, "", 1, "box sent away (stop transfer received)"},
      {"nak every 2", {"--nak-every", "2"}, sampleImage(0x180002), true, true, "\r\nfinished!\r\n", 0,
       "image received intact"},
      {"garbage", {"--garbage", "50"}, sampleImage(0x180002), true, false, "\r\nfinished!\r\n", 0,
       "image received intact"},
      {"error instead of finished", {"--error-instead-of", "finished"}, sampleImage(0x180002), true, false,
       "ERROR: flash programming failed\r\n", 1, "reported a programming failure"},
      {"hang-up", {"--hangup-after-blocks", "2"}, sampleImage(0x180002), false, false, "", 1,
       "hung up the line as asked after 2 blocks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boxsim box(dir_, c.args);
    {
      ToolSide tool(box.link());
      std::string prompt = tool.connect();
      EXPECT_NE(prompt.find("Now start download\r\n"), std::string::npos);
      ToolSide::Transfer transfer = tool.sendXmodem(c.image);
      EXPECT_EQ(transfer.complete, c.completes);
      EXPECT_EQ(transfer.naks > 0, c.sawNaks);
      if (!c.boxAnswer.empty()) {
        EXPECT_NE(tool.readUntil(c.boxAnswer).find(c.boxAnswer), std::string::npos);
      }
      if (!c.completes) {
        EXPECT_TRUE(tool.failed) << "the line should have hung up";
      }
    }
    EXPECT_EQ(box.exitCode(), c.exitCode);
    EXPECT_NE(box.stderrText().find(c.verdict), std::string::npos) << box.stderrText();
  }
}

// What a real box would notice of a tool that runs the line unlike the
// box's UART (no CTS flow control, no parity for these boxes), at each step
// where the box listens: the line is hung up, so the tool cannot wait on.
TEST_F(BoxsimTest, LineSettingsUnlikeTheBoxsFailIt) {
  enum class When { Keyword, StartBytes, FirstBlock };
  struct Case {
    const char* name;
    When when;
    bool ctsFlow, parity;
    std::string verdict;
  };
  const Case cases[] = {
      {"CTS flow at the keyword", When::Keyword, true, false,
       "at the keyword the tool runs the line with CTS flow control"},
      {"parity at the keyword", When::Keyword, false, true, "at the keyword the tool runs the line with parity"},
      {"CTS flow at the start bytes", When::StartBytes, true, false,
       "at the start bytes the tool runs the line with CTS flow control"},
      {"parity at the first block", When::FirstBlock, false, true,
       "at the first block the tool runs the line with parity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boxsim box(dir_, {"--version", "24.2"});
    {
      ToolSide tool(box.link());
      if (c.when == When::Keyword) tool.setHandshake(c.ctsFlow, c.parity);
      tool.send(" halvcom");
      if (c.when != When::Keyword) {
        EXPECT_NE(tool.readUntil("granted\r\n").find("granted"), std::string::npos);
        if (c.when == When::StartBytes) tool.setHandshake(c.ctsFlow, c.parity);
        EXPECT_EQ(tool.synchronise("01"), "01");
      }
      if (c.when == When::FirstBlock) {
        EXPECT_NE(tool.readUntil(std::string(1, char(kNak))).find(char(kNak)), std::string::npos);
        tool.setHandshake(c.ctsFlow, c.parity);
        tool.sendFirstBlock(sampleImage(0x180002));
      }
      tool.readUntil("never sent");
      EXPECT_TRUE(tool.failed) << "the line should have hung up";
    }
    EXPECT_EQ(box.exitCode(), 1);
    EXPECT_NE(box.stderrText().find(c.verdict), std::string::npos) << box.stderrText();
  }
}

// The start bytes count only after two consecutive sync characters came
// back as sent, also when the box drops or garbles an echo on purpose.
TEST_F(BoxsimTest, StartBytesNeedTwoMatchingEchoesInARow) {
  struct Case {
    std::vector<std::string> args;
    std::string sent;
    std::string echoes;  // what the tool got back, '-' for nothing
    bool taken;
  };
  const Case cases[] = {
      {{}, "01", "01", true},
      {{}, "0", "0", false},
      {{"--drop-echo", "2"}, "01", "0-", false},
      {{"--drop-echo", "2"}, "0123", "0-23", true},
      {{"--corrupt-echo", "1"}, "01", "X1", false},
      {{"--corrupt-echo", "1"}, "012", "X12", true},
      {{"--corrupt-echo", "2"}, "0123", "0X23", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent + " " + (c.args.empty() ? "" : c.args[0]));
    std::vector<std::string> args = {"--version", "24.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Boxsim box(dir_, args);
    {
      ToolSide tool(box.link());
      tool.reach();
      EXPECT_EQ(tool.synchronise(c.sent), c.echoes);
      const std::string answer = tool.readUntil("Now start download\r\n");
      EXPECT_EQ(answer.find("Bootloader Version 24.2") != std::string::npos, c.taken) << answer;
      if (!c.taken) {
        EXPECT_TRUE(tool.failed) << "the line should have hung up";
      }
    }
    EXPECT_EQ(box.exitCode(), 1);
    if (!c.taken) {
      EXPECT_NE(box.stderrText().find("before the tool had two matching echoes in a row"), std::string::npos)
          << box.stderrText();
    }
  }
}

TEST_F(BoxsimTest, ABlockBeforeTheFirstNakIsRefused) {
  Boxsim box(dir_, {"--version", "24.2"});
  {
    ToolSide tool(box.link());
    EXPECT_NE(tool.connect().find("Now start download\r\n"), std::string::npos);
    tool.sendFirstBlock(sampleImage(0x180002));
    // The box cancels, says why and keeps listening, as a real box does.
    const std::string cancelled = tool.readUntil("ERROR: download cancelled\r\n");
    EXPECT_NE(cancelled.find("\x18\x18" "ERROR: download cancelled\r\n"), std::string::npos) << cancelled;
    tool.readUntil("never sent", 300);
    EXPECT_FALSE(tool.failed) << "the line should stay open";
  }
  EXPECT_EQ(box.exitCode(), 1);
  EXPECT_NE(box.stderrText().find("a block came before the box's first NAK"), std::string::npos)
      << box.stderrText();
}

// The line rate and the reply delay hold the box's bytes back: "granted"
// (nine characters) cannot come sooner than its line time plus the delay.
TEST_F(BoxsimTest, PacingAndReplyDelayHoldRepliesBack) {
  struct Case {
    std::vector<std::string> args;
    int atLeastMs;
  };
  const Case cases[] = {
      {{"--line-rate", "1200"}, 75},
      {{"--reply-delay", "150"}, 150},
      {{"--line-rate", "1200", "--reply-delay", "150"}, 225},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.atLeastMs);
    std::vector<std::string> args = {"--version", "24.2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Boxsim box(dir_, args);
    ToolSide tool(box.link());
    tool.send(" halvcom");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(tool.readUntil("granted\r\n"), "granted\r\n");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_GE(took.count(), c.atLeastMs);
    tool.closePort();
    EXPECT_EQ(box.exitCode(), 1);
  }
}

TEST_F(BoxsimTest, LoopModePlaysOneBoxPerConnection) {
  Boxsim box(dir_, {"--boxes", "2", "--version", "21.1"});
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ToolSide tool(box.link());
    EXPECT_EQ(tool.connect(), "Bootloader Version 21.1\r\nNow start download\r\n");
    ASSERT_TRUE(tool.sendXmodem(sampleImage(0x150001)).complete);
    EXPECT_NE(tool.readUntil("finished!\r\n").find("finished!"), std::string::npos);
  }
  EXPECT_EQ(box.exitCode(), 0);
  EXPECT_TRUE(fs::exists(dir_ / "out.pad"));
  EXPECT_TRUE(fs::exists(dir_ / "out-2.pad"));
}

TEST_F(BoxsimTest, StartsTheToolWithThePortsSetAndReportsItsStatus) {
  // The command checks that all four ports name the same line and leaves
  // with its own status; the box gets no keyword and fails.
  Boxsim box(dir_, {"--", "sh", "-c",
                    "test -n \"$PADLOAD_COM1\" && test \"$PADLOAD_COM1\" = \"$PADLOAD_COM4\" && "
                    "test -c \"$PADLOAD_COM2\" && exit 3"});
  EXPECT_EQ(box.exitCode(), 1);
  std::string log = box.stderrText();
  EXPECT_NE(log.find("box 1: no keyword came: the tool exited"), std::string::npos) << log;
  EXPECT_NE(log.find("boxsim: tool exited with status 3\n"), std::string::npos) << log;
}

// What is not a regular file, named as boxsim's image or the tool's, is
// refused before the box plays, as the tool refuses it: never read for ever
// (/dev/zero, a FIFO) nor given up on mid-read (a directory). The exit wait
// kills a boxsim that hangs.
TEST_F(BoxsimTest, RefusesAnImageThatIsNotARegularFile) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string& update = padload::test::kUpdate;
  const std::string dir = dir_.string();
  const struct {
    std::vector<std::string> args;
    std::string named;
  } cases[] = {
      {{"--expect-patch", dir}, dir},
      {{"--expect-patch", "/dev/zero"}, "/dev/zero"},
      {{"--expect-patch", fifo}, fifo},
      {{"--", update, "-x", "-p", "2", "/dev/zero"}, "/dev/zero"},
      {{"--", update, "-p", "2", dir}, dir},
      {{"--", update, "-p", "2", "/dev/zero"}, "/dev/zero"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBoxsim, "--link", (dir_ / "tty").string(), "--timeout", "20"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[5] + " " + c.named);
    padload::test::Process box(argv);
    box.closeInput();
    EXPECT_EQ(box.exitCode(5000), 2);
    EXPECT_NE(box.err.find(c.named + ": not a regular file\n"), std::string::npos) << box.err;
    EXPECT_EQ(box.out, "");
  }
}

}  // namespace
