#include "driver/run_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "console_capture.h"
#include "fake_port.h"
#include "image/pad_format.h"
#include "pad_images.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "serial/open_port.h"
#include "serial/xmodem_protocol.h"
#include "test_files.h"
#include "xmodem_receiver.h"

namespace padload::test {
namespace {

// The box side of the connection: answers the keyword, echoes the sync
// characters as its script says, announces its version and, when asked to,
// takes an image by XMODEM.
struct ScriptedBox {
  std::string keyword = " halvcom";
  bool sayGranted = false;
  uint32_t grantedDelayMs = 2;
  // Character echoed for the n-th sync character sent (0-based); -1: none.
  std::function<int(int n, char sent)> echo = [](int, char sent) { return sent; };
  uint32_t echoDelayMs = 20;
  // Called for the n-th sync character after a keyword (0-based).
  std::function<void(FakeLine& line, int n)> onSyncChar;
  std::string versionLine = "Bootloader Version 24.2\r\n";
  int silentRounds = 0;     // keywords that get no version line
  int hangUpRounds = 0;     // keywords after which the line hangs up
  std::string afterVersion; // sent right after the version line
  // A box that takes an image announces it after its version line, asks for
  // the first block, and calls afterImage once the EOT has come.
  bool takesImage = false;
  std::function<void(FakeLine& line)> afterVersionLine;
  std::function<void(FakeLine& line)> afterImage = [](FakeLine& l) { l.send("\r\nfinished!\r\n", 100); };

  static constexpr size_t kMaxWrites = 100000;
  int keywords = 0;
  int syncChars = 0;
  int roundSyncChars = 0;
  XmodemReceiver rx;
  size_t imageStart = 0;         // first packet of the image being received
  std::vector<uint32_t> imageIds;  // id field of every image received
  // Every write of the tool, with the speed it went out at and the number of
  // the port opening it came through.
  struct Heard {
    uint32_t atMs;
    uint32_t baud;
    int opening;
    std::string bytes;
  };
  std::vector<Heard> heard;

  void attach(FakeLine& line) {
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) { react(l, bytes); };
  }

  void answer(FakeLine& l) {
    // Rounds are counted in keywords; a box reached without one answers.
    if (keywords > 0 && keywords <= hangUpRounds) {
      l.hangUpAt(l.clock().nowMs() + 5);
      return;
    }
    if (keywords > 0 && keywords <= silentRounds) return;
    l.send(versionLine, 5);
    if (!afterVersion.empty()) l.send(afterVersion, 6);
    if (takesImage) {
      l.send("Now start download\r\n", 10);
      l.send(std::string(1, static_cast<char>(kXmodemNak)), 50);
    }
    if (afterVersionLine) afterVersionLine(l);
  }

  void takeImageBytes(FakeLine& l, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      rx.take(l, b);
      if (rx.packets.size() <= imageStart || rx.packets.back().size() != 1) continue;
      std::vector<uint8_t> image;
      for (size_t i = imageStart; i + 1 < rx.packets.size(); ++i)
        image.insert(image.end(), rx.packets[i].begin() + kXmodemHeaderSize,
                     rx.packets[i].begin() + kXmodemHeaderSize + kXmodemDataSize);
      imageIds.push_back(image.size() >= 9 ? readBigEndian32(&image[5]) : 0);
      imageStart = rx.packets.size();
      afterImage(l);
    }
  }

  void react(FakeLine& l, std::span<const uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    heard.push_back({l.clock().nowMs(), l.settings.baudRate, l.opens, text});
    // A tool that keeps writing for ever fails the test instead of hanging it.
    if (heard.size() > kMaxWrites) throw std::runtime_error("the tool does not stop writing");
    if (text == keyword) {
      ++keywords;
      roundSyncChars = 0;
      if (sayGranted) l.send("granted\r\n", grantedDelayMs);
      else answer(l);
    } else if (text == "\xAF\xFE") {
      answer(l);
    } else if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
      if (onSyncChar) onSyncChar(l, roundSyncChars);
      ++roundSyncChars;
      const int c = echo(syncChars++, text[0]);
      if (c >= 0) l.send(std::string(1, static_cast<char>(c)), echoDelayMs);
    } else if (takesImage) {
      takeImageBytes(l, bytes);
    }
  }
};

class RunDriverTest : public testing::Test {
protected:
  RunDriverTest() : line(std::make_shared<FakeLine>(clock)), devices(line) {}

  std::string image(uint8_t type, uint32_t id) {
    const std::vector<uint8_t> payload(300, 0x5A);
    const auto path = dir.path("image.pad");
    writeFile(path, makePad(payload, 5, type, id));
    return path;
  }

  int run(uint8_t type, uint32_t id) {
    settings.imagePath = image(type, id);
    box.attach(*line);
    return runUpdate(settings);
  }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line;
  FakeDevices devices;
  ConsoleCapture console;
  RunSettings settings;
  ScriptedBox box;
  TempDir dir;
};

// Bytes the tool sent between the keyword and the 0xAF 0xFE trailer.
std::string syncCharsSent(const FakeLine& line) {
  std::string sent;
  for (const auto& w : line.writes)
    if (w.bytes.size() == 1 && w.bytes[0] >= '0' && w.bytes[0] <= '9') sent += static_cast<char>(w.bytes[0]);
  return sent;
}

TEST_F(RunDriverTest, EchoSynchronisationNeedsTwoMatchesInARow) {
  struct Case {
    std::string echoes;  // what the box sends back, '-' for nothing
    std::string sent;
  };
  for (const Case& c : {Case{"01", "01"}, Case{"0723", "0123"}, Case{"-12", "012"}, Case{"x1-34", "01234"}}) {
    SCOPED_TRACE(c.echoes);
    line = std::make_shared<FakeLine>(clock);
    FakeDevices fresh(line);
    box = ScriptedBox{};
    box.sayGranted = true;
    box.versionLine = "Bootloader Version 24.99\r\n";  // unsupported: the run ends after the lookup
    box.afterVersion = "Now start download\r\n";
    box.echo = [&](int n, char) { return n < static_cast<int>(c.echoes.size()) && c.echoes[n] != '-' ? c.echoes[n] : -1; };
    EXPECT_EQ(run(0x10, 0x180063), 1);
    EXPECT_EQ(syncCharsSent(*line), c.sent);
    const std::string text = line->writtenText();
    EXPECT_NE(text.find(c.sent + "\xAF\xFE"), std::string::npos);
  }
}

TEST_F(RunDriverTest, SilentBoxIsToldAboutEveryTwentyCharacters) {
  box.sayGranted = true;
  box.versionLine = "Bootloader Version 24.99\r\n";
  box.afterVersion = "Now start download\r\n";
  box.echo = [](int n, char sent) { return n >= 45 ? sent : -1; };
  const uint32_t start = clock.nowMs();
  EXPECT_EQ(run(0x10, 0x180063), 1);
  const std::string notice = "Cannot connect to loader over COM-port, still trying. \n";
  size_t count = 0;
  for (size_t at = console.out.find(notice); at != std::string::npos; at = console.out.find(notice, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  // Five reads with 100 ms pauses per character: about ten seconds per notice.
  EXPECT_GT(clock.nowMs() - start, 2 * 20 * 500u);
}

TEST_F(RunDriverTest, SilentVersionQueryGivesUpAfterSixteenKeywords) {
  box.silentRounds = 1000;
  EXPECT_EQ(run(0x12, 0x40015), 1);
  EXPECT_EQ(box.keywords, 16);
  EXPECT_EQ(console.err, "Time out \nAccess to bootloader failed \npadload: " + portDevicePath(1) + ": the box did not answer in time\n");
  EXPECT_EQ(line->opens, 1);
  EXPECT_EQ(line->closes, 1);
}

TEST_F(RunDriverTest, LostLineIsReopenedAtTheFamilyRate) {
  box.hangUpRounds = 1;
  box.versionLine = "Bootloader Version 2.0\r\n";
  box.afterVersion = "choice!:";
  EXPECT_EQ(run(0x02, 0), 1);
  ASSERT_EQ(line->opens, 2);
  EXPECT_EQ(line->applied.front().settings.baudRate, 115200u);
  ASSERT_GE(line->applied.size(), 2u);
  EXPECT_EQ(line->applied[1].settings.baudRate, 38400u);  // the reopening; the menu then asks for 115200
  EXPECT_NE(console.out.find("Access to bootloader version:  2.0\n"), std::string::npos);
  // The menu is answered with "3"; a box that never asks for the file
  // does not get an OK.
  EXPECT_TRUE(line->writtenText().ends_with("3"));
  EXPECT_EQ(console.out.find("successfully"), std::string::npos);
}

TEST_F(RunDriverTest, LineLostOnEveryQueryEndsAfterSixteen) {
  box.hangUpRounds = 1000;
  EXPECT_EQ(run(0x12, 0x40015), 1);
  EXPECT_EQ(box.keywords, 16);
  EXPECT_EQ(line->opens, 16);
  EXPECT_EQ(console.err, "Access to bootloader failed \npadload: " + portDevicePath(1) + ": the line was hung up (device removed?)\n");
}

TEST_F(RunDriverTest, IdComparison) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t id;
    const char* version;  // what the box reports
    bool patchOption;
    bool accepted;
    const char* printed;  // expected on standard output
  };
  const Case cases[] = {
      {"SameId", 0x12, 0x40015, " 4.21", false, true, "Access to bootloader version:  4.21\n"},
      {"UniversalImage", 0x12, 0x60001, " 4.21", false, true, "Access to bootloader version:  4.21\n"},
      {"PatchAsked", 0x12, 0x40016, " 4.21", true, true, "Access to bootloader version:  4.21\n"},
      {"EmptyBootloader", 0x12, 0x40015, ": ffff.ffff", false, true,
       "Access to bootloader version:  65535.65535\nAccess to bootloader version:  4.21\n"},
      {"Mismatch", 0x12, 0x40016, " 4.21", false, false,
       "error -> wrong hardware IDs  (0x00040016 != 0x00040015)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    line = std::make_shared<FakeLine>(clock);
    FakeDevices fresh(line);
    ConsoleCapture out;
    box = ScriptedBox{};
    box.versionLine = std::string("Bootloader Version") + c.version + "\r\n";
    box.afterVersion = "choice!:";
    settings = RunSettings{};
    settings.patchFlag = c.patchOption;
    EXPECT_EQ(run(c.type, c.id), 1);
    EXPECT_NE(out.out.find(c.printed), std::string::npos) << out.out;
    if (c.accepted) {
      // Handed to the menu download, which answers the menu.
      EXPECT_TRUE(line->writtenText().ends_with("7")) << line->writtenText();
    } else {
      // Sent away with the menu's restart key at both speeds.
      EXPECT_EQ(line->writtenText().substr(line->written.size() - 2), "11");
      EXPECT_EQ(line->settings.baudRate, 38400u);
    }
  }
}

const std::string kUnsupported = "Bootloader version not supported: ";
// The catalogue line and its explanation: a version the tool does not
// know, or which image types a known one takes.
std::string unsupported(const std::string& version, const std::string& typesTaken = "", const char* type = "") {
  const std::string explanation =
      typesTaken.empty() ? "padload: bootloader " + version +
                               " is none of the versions this tool knows (-V lists them); the box was told to start "
                               "its application\n"
                         : "padload: bootloader " + version + " takes images of type " + typesTaken +
                               "; this image has type " + type + "\n";
  return kUnsupported + " " + version + "\n" + explanation;
}

TEST_F(RunDriverTest, UnsupportedVersionIsReportedAndTheBoxSentAway) {
  box.versionLine = "Bootloader Version 4.26\r\n";
  EXPECT_EQ(run(0x12, 0x4001A), 1);
  EXPECT_EQ(console.err, unsupported("4.26"));
  EXPECT_EQ(line->writtenText().substr(line->written.size() - 2), "11");
}

TEST_F(RunDriverTest, RejectedImageStopsBeforeThePortIsOpened) {
  settings.imagePath = dir.path("missing.pad");
  EXPECT_EQ(runUpdate(settings), 1);
  EXPECT_EQ(console.out, "Checking file ... failed. Abort!\n");
  EXPECT_EQ(line->opens, 0);

  settings.imagePath.reset();
  ConsoleCapture again;
  EXPECT_EQ(runUpdate(settings), 1);
  EXPECT_EQ(again.out, "Checking file ... failed. Abort!\n");
}

TEST_F(RunDriverTest, ParallelPortImageIsRefused) {
  EXPECT_EQ(run(0x03, 0), 1);
  EXPECT_EQ(console.out, "Checking file ... OK\nThis PAD-file must be transmitted via the parallel port \n");
  EXPECT_EQ(line->opens, 0);
}

TEST_F(RunDriverTest, PortThatCannotBeOpenedIsNamed) {
  devices.failNextOpen = 2;
  EXPECT_EQ(run(0x12, 0x40015), 1);
  EXPECT_EQ(console.err.substr(0, 48), "Inititialization of COM-port failed (Error:  2)\n");
}

// --- the driver's branches, one row per situation ----------------------------

std::string describe(const LineSettings& s) {
  return std::to_string(s.baudRate) + (s.evenParity ? " even" : "") + (s.ctsFlow ? " cts" : "");
}

// Ports on the test's line that remember the settings of each opening and,
// when a case asks for it, refuse settings changes after the first few (the
// opening's own counts as the first).
class Devices {
public:
  explicit Devices(std::shared_ptr<FakeLine> line) {
    setSerialDeviceOpener([this, line](const std::string& path) -> PortHandle {
      if (failNextOpen) {
        setLastError(failNextOpen);
        failNextOpen = 0;
        return nullptr;
      }
      return std::make_unique<Port>(std::make_unique<FakePort>(line, path), *this);
    });
  }
  ~Devices() { setSerialDeviceOpener(nullptr); }

  uint32_t failNextOpen = 0;
  int settingsAccepted = -1;  // per port; -1: all
  std::string device = "the box's adapter";  // the identity of the device the next open reaches
  struct Opening {
    uint32_t atMs;
    LineSettings settings;
  };
  std::vector<Opening> openings;

private:
  class Port final : public SerialPort {
  public:
    Port(PortHandle inner, Devices& devices) : inner_(std::move(inner)), devices_(devices) {
      identity_ = {devices.device, devices.device};
    }
    const std::string& path() const override { return inner_->path(); }
    bool getSettings(LineSettings& out) override { return inner_->getSettings(out); }
    bool applySettings(const LineSettings& s) override {
      if (devices_.settingsAccepted >= 0 && applied_ >= devices_.settingsAccepted) {
        setLastError(EIO);
        return false;
      }
      if (applied_++ == 0) devices_.openings.push_back({nowMs(), s});
      return inner_->applySettings(s);
    }
    bool getWriteTimeouts(WriteTimeouts& out) override { return inner_->getWriteTimeouts(out); }
    bool setWriteTimeouts(const WriteTimeouts& t) override { return inner_->setWriteTimeouts(t); }
    long read(uint8_t* buffer, size_t size) override { return inner_->read(buffer, size); }
    bool write(const uint8_t* bytes, size_t size, size_t& written) override {
      return inner_->write(bytes, size, written);
    }
    bool waitReadable(uint32_t timeoutMs) override { return inner_->waitReadable(timeoutMs); }
    void clearErrors() override { inner_->clearErrors(); }
    void close() override { inner_->close(); }
    bool isOpen() const override { return inner_->isOpen(); }

  private:
    PortHandle inner_;
    Devices& devices_;
    int applied_ = 0;
  };
};

// Turns a run that keeps printing into a test failure instead of a test that
// never ends: a dead line must not flood the console.
class FloodGuard final : public ConsoleSink {
public:
  explicit FloodGuard(ConsoleCapture& inner) : inner_(inner) { setConsoleSink(this); }
  ~FloodGuard() override { setConsoleSink(nullptr); }
  void write(Stream stream, std::string_view text) override {
    inner_.write(stream, text);
    if (inner_.all.size() > kLimit) throw std::runtime_error("console flooded: ..." + inner_.all.substr(kLimit - 200));
  }
  bool readLine(std::string& line) override { return inner_.readLine(line); }
  int readChar() override { return inner_.readChar(); }
  void beep() override { inner_.beep(); }

private:
  static constexpr size_t kLimit = 1 << 20;
  ConsoleCapture& inner_;
};

// What the box heard, one token per write: K the keyword, L the loader
// keyword, the sync characters in a row, T the trailer, "image" for an XMODEM
// transfer; "@rate" when a write went out at another rate than the port was
// opened with, " | " where the port was opened again.
std::string wire(const ScriptedBox& box, const Devices& devices) {
  std::string out, last;
  int opening = 1;
  for (const auto& h : box.heard) {
    if (h.opening != opening) {
      out += " |";
      last.clear();
      opening = h.opening;
    }
    const uint32_t openedAt = devices.openings.at(static_cast<size_t>(h.opening - 1)).settings.baudRate;
    const std::string rate = h.baud != openedAt ? "@" + std::to_string(h.baud) : "";
    const bool digit = h.bytes.size() == 1 && h.bytes[0] >= '0' && h.bytes[0] <= '9';
    std::string token;
    if (h.bytes == box.keyword) token = "K";
    else if (h.bytes == kLoaderKeyword) token = "L";
    else if (h.bytes == "\xAF\xFE") token = "T";
    else if (digit) token = h.bytes;
    else if (h.bytes.size() == kXmodemPacketSize || h.bytes == "\x04") token = "image";
    else token = "?" + std::to_string(h.bytes.size());
    const std::string kind = (digit ? "digit" : token) + rate;
    if (kind == last && (digit || token == "image")) {
      if (digit) out.insert(out.size() - rate.size(), token);
      continue;
    }
    out += (out.empty() ? "" : " ") + token + rate;
    last = kind;
  }
  return out;
}

// The time from the keyword (or, without one, from the port opening) to the
// first sync character: the wait for "granted" and the drain rounds.
std::optional<uint32_t> gapBeforeSync(const ScriptedBox& box, const Devices& devices) {
  if (devices.openings.empty()) return std::nullopt;
  uint32_t from = devices.openings.front().atMs;
  for (const auto& h : box.heard) {
    if (h.bytes == box.keyword) from = h.atMs;
    if (h.bytes.size() == 1 && h.bytes[0] >= '0' && h.bytes[0] <= '9') return h.atMs - from;
  }
  return std::nullopt;
}

std::string repeated(const std::string& text, int times, const std::string& between) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? between : "") + text;
  return out;
}

struct Rig {
  RunSettings& settings;
  ScriptedBox& box;
  FakeLine& line;
  Devices& devices;
  ConsoleCapture& console;
};

struct DriverCase {
  const char* name;
  uint8_t type;
  uint32_t id;
  std::function<void(Rig&)> setup;
  int exitCode;
  std::vector<std::string> openings;  // settings of each port opening
  std::string wire;
  std::string err;                    // exact; $DEV stands for COM1's device, $EIO and $ENOENT for the
                                      // system's texts of those codes, $ADAPTER for its adapter example,
                                      // $IMAGE for the image's path
  std::string outHas;                 // a piece of standard output
  std::vector<uint32_t> imageIds = {};
  std::optional<uint32_t> gapMs = {};
  std::optional<uint32_t> withinMs = {};
};

// Boxes of the XMODEM generations that take the image and finish.
void xmodemBox(Rig& r) {
  r.box.sayGranted = true;
  r.box.takesImage = true;
}
// A menu-era box that reports `version`; with kLineLostOnce the line hangs
// up after the first keyword instead.
constexpr bool kLineLostOnce = true;
std::function<void(Rig&)> reports(std::string version, bool lostOnce = false) {
  return [version, lostOnce](Rig& r) {
    r.box.versionLine = "Bootloader Version " + version + "\r\n";
    if (lostOnce) r.box.hangUpRounds = 1;
  };
}
void operatorMode(Rig& r) { r.settings.autoMode = false; }
// Loop mode over boxes that report these version lines in turn; the
// operator answers "y" after each but the last.
void loopOver(Rig& r, std::vector<std::string> versionLines) {
  r.settings.loopMode = true;
  r.console.input = repeated("\n", static_cast<int>(versionLines.size()) - 1, "") + "n\n";
  ScriptedBox& box = r.box;
  box.versionLine = versionLines.front();
  box.afterImage = [&box, lines = std::move(versionLines), next = size_t{1}](FakeLine& l) mutable {
    l.send("\r\nfinished!\r\n", 100);
    if (next < lines.size()) box.versionLine = lines[next++];
  };
}
// The line hangs up 5 ms after the n-th sync character of the first attempt,
// which gets no echo; the port's name then fails to open with `failReopen`,
// or leads to `deviceThen`.
std::function<void(Rig&)> hangUpAtSyncChar(int n, uint32_t failReopen = 0, std::string deviceThen = {}) {
  return [n, failReopen, deviceThen](Rig& r) {
    xmodemBox(r);
    ScriptedBox& box = r.box;
    Devices& devices = r.devices;
    box.echo = [&box](int, char c) { return box.keywords == 1 ? -1 : c; };
    box.onSyncChar = [&box, &devices, n, failReopen, deviceThen](FakeLine& l, int i) {
      if (box.keywords != 1 || i != n) return;
      l.hangUpAt(l.clock().nowMs() + 5);
      devices.failNextOpen = failReopen;
      if (!deviceThen.empty()) devices.device = deviceThen;
    };
  };
}

// The first sync character of the first attempt gets no echo, and the next
// read or write of the tool fails with the hang-up code.
std::function<void(Rig&)> abortAfterFirstSyncChar(void (FakeLine::*fail)(uint32_t)) {
  return [fail](Rig& r) {
    xmodemBox(r);
    ScriptedBox& box = r.box;
    box.echo = [&box](int, char c) { return box.keywords == 1 ? -1 : c; };
    box.onSyncChar = [&box, fail](FakeLine& l, int n) {
      if (box.keywords == 1 && n == 0) (l.*fail)(kErrorOperationAborted);
    };
  };
}

const std::string kOk = "Download successfully finished. (com port: 1)";

const DriverCase kDriverCases[] = {
    // Derived switches.
    {"FamilyAKeepsThePatchOption", 0x13, 0x180003,
     [](Rig& r) { xmodemBox(r); operatorMode(r); r.settings.patchFlag = true; },
     0, {"115200"}, "K 01 T image", "", kOk, {0x180002}, 302},
    {"FamilyBUndoesThePatchOption", 0x23, 0x180003,
     [](Rig& r) { xmodemBox(r); operatorMode(r); r.settings.patchFlag = true; },
     // Sent away with the small image the box rejects.
     1, {"115200"}, "K 01 T image",
     "padload: the image's id 0x00180003 is that of bootloader 24.3, the box runs 24.2 (0x00180002); use the image "
     "made for this box (-x would not give this one the box's id)\n",
     "error -> wrong hardware IDs  (0x00180003 != 0x00180002)\n",
     {0x12121212}},
    // A 5.x box is sent the file as it is, -x or not: -x is not offered.
    {"Generation5IdMismatch", 0x04, 0x50003, reports("5.1"),
     1, {"115200"}, "K 1 1@38400",
     "padload: the image's id 0x00050003 is that of bootloader 5.3, the box runs 5.1 (0x00050001); use the image "
     "made for this box (-x would not give this one the box's id)\n",
     "error -> wrong hardware IDs  (0x00050003 != 0x00050001)\n"},
    {"MenuIdMismatch", 0x04, 0x40003, reports("4.2"),
     1, {"115200 cts"}, "K 1 1@38400",
     "padload: the image's id 0x00040003 is that of bootloader 4.3, the box runs 4.2 (0x00040002); use the image "
     "made for this box, or -x to send this one with the box's id\n",
     "error -> wrong hardware IDs  (0x00040003 != 0x00040002)\n"},
    {"EchoSyncIdWithoutGranted", 0x05, 0x4000B, reports("4.11"),
     1, {"115200 cts"}, "K 01 T 1 1@38400", unsupported("4.11", "0x07", "0x05"), "", {}, 0},
    {"TypeWithoutHandshake", 0x12, 0x40063, reports("4.99"),
     1, {"115200"}, "K 1 1@38400", unsupported("4.99"), ""},
    {"HandshakeByDefault", 0x05, 0x40063, reports("4.99"),
     1, {"115200 cts"}, "K 1 1@38400", unsupported("4.99"), ""},
    {"Generation5WithoutHandshake", 0x05, 0x50063, reports("5.99"),
     1, {"115200"}, "K 1 1@38400", unsupported("5.99"), ""},
    // The loadimage run takes over after the loader keyword; this image has
    // no flash signature, so it ends before waking the loader again.
    {"PacketLoaderImage", 0x04, 0xA0000, [](Rig&) {},
     1, {"115200 even"}, "L", "padload: $IMAGE: no flash signature at payload offset 16384 or 65536\n",
     "invalid flash application\n"},
    {"Revision3WithoutParity", 0x12, 0xC0003, reports("12.3"),
     1, {"115200"}, "K 1 1@38400", unsupported("12.3"), ""},
    {"EvenParityDroppedOnReopen", 0x12, 0xC0004, reports("12.4", kLineLostOnce),
     1, {"115200 even", "115200"}, "K | K 1 1@38400", unsupported("12.4", "0x10, 0x11, 0x13, 0x14, 0x15, 0x16", "0x12"), ""},
    // Rates of the opening and the reopening.
    {"Type1At38400", 0x01, 0x10063, reports("1.99"),
     1, {"38400 cts"}, "K 1@115200 1", unsupported("1.99"), ""},
    {"Type2ReopenedAt38400", 0x02, 0x20063, reports("2.99", kLineLostOnce),
     1, {"115200 cts", "38400 cts"}, "K | K 1@115200 1", unsupported("2.99"), ""},
    // The keyword at 9600 baud: the speed goes back before the exchange.
    {"SlowKeyword", 0x10, 0x180002, [](Rig& r) { xmodemBox(r); operatorMode(r); r.settings.slowKeyword = true; },
     0, {"115200"}, "K@9600 01 T image", "", kOk, {0x180002},
     kOpenSettleMs + kSpeedChangeSettleMs + 1000 + 300},
    {"SlowKeywordSpeedRefused", 0x12, 0x40063,
     [](Rig& r) {
       r.settings.slowKeyword = true;
       r.devices.settingsAccepted = 1;
     },
     1, {"115200"}, "", "Inititialization of COM-port to send slow keyword failed (Error:  5)\npadload: $DEV: $EIO\n", ""},
    {"SlowKeywordTimesOut", 0x12, 0x40063,
     [](Rig& r) {
       r.settings.slowKeyword = true;
       r.line.ctsLowUntil = r.line.clock().nowMs() + 3600 * 1000;
     },
     1, {"115200"}, "", "Cannot connect to bootloader over COM-port  1\npadload: $DEV: the line did not take the bytes in time\n", ""},
    {"SlowKeywordWriteFails", 0x12, 0x40063,
     [](Rig& r) {
       r.settings.slowKeyword = true;
       r.line.failNextWrite(EIO);
     },
     1, {"115200"}, "", "WriteFile error  5\npadload: $DEV: $EIO\n", ""},
    // A box that takes no -s may hang up while the keyword is still being
    // handed over: the write fails, and the operator hears which boxes take -s.
    {"SatelliteKeywordHungUp", 0x12, 0x40063,
     [](Rig& r) {
       r.settings.satelliteMode = true;
       r.settings.imagePath = "eol";
       r.line.failNextWrite(kErrorOperationAborted);
     },
     1, {"115200 cts"}, "", "WriteFile error  995\npadload: $DEV: the line was hung up (device removed?)\n"
     "padload: -s is taken only by the menu bootloaders (2.0 to 4.67, 20.5 to 21.2), reached with CTS flow "
     "control; a box that does not drive CTS or shows no menu cannot start a satellite update\n", ""},
    {"SpeedBackRefused", 0x12, 0x40063,
     [](Rig& r) {
       r.settings.slowKeyword = true;
       r.devices.settingsAccepted = 2;
     },
     1, {"115200"}, "K@9600", "ReInititialization of COM-port to send slow keyword failed (Error:  5)\npadload: $DEV: $EIO\n", ""},
    // The wait for "granted" and the drain rounds before the echo exchange.
    {"GrantedWaitWithLimit", 0x10, 0x180002, [](Rig& r) { r.box.takesImage = true; },
     0, {"115200"}, "K 01 T image", "", kOk, {0x180002}, 1001 + 300},
    // Told after 20 s and once more five minutes later.
    {"GrantedWaitWithoutLimitOutlastsASlowBox", 0x10, 0x180002,
     [](Rig& r) { xmodemBox(r); operatorMode(r); r.box.grantedDelayMs = 400 * 1000; },
     0, {"115200"}, "K 01 T image",
     "padload: $DEV: waiting for the box to send \"granted\", nothing for 20 s; the box may be switched off, the cable "
     "loose or on another port; Ctrl-C ends the run and restores the port\n"
     "padload: $DEV: waiting for the box to send \"granted\", nothing for 320 s; the box may be switched off, the cable "
     "loose or on another port; Ctrl-C ends the run and restores the port\n",
     kOk, {0x180002}, 400 * 1000 + 300},
    {"GrantedWaitEndsWhenTheLineHangsUp", 0x10, 0x180002, [](Rig& r) { operatorMode(r); r.box.hangUpRounds = 1; },
     1, {"115200"}, "K", "WaitFor error  995\npadload: $DEV: the line was hung up (device removed?)\n", "", {}, {}, 10000},
    // Without the pauses between reads the echo must come at once.
    {"FastPollDrainsThreeTimes", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       operatorMode(r);
       r.settings.fastPoll = true;
       r.box.echoDelayMs = 1;
     },
     0, {"115200"}, "K 01 T image", "", kOk, {0x180002}, 2 + 3 * 300},
    {"FactorySettingsDrainLonger", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       operatorMode(r);
       r.settings.factorySettings = true;
       r.settings.accessKeyword = r.box.keyword = kFactoryKeyword;
     },
     0, {"115200"}, "K 01 T image", "", kOk, {0x180002}, 2 + 1000},
    {"NoKeywordStillDrains", 0x10, 0x180002,
     [](Rig& r) { xmodemBox(r); operatorMode(r); r.settings.sendKeyword = false; },
     0, {"115200"}, "01 T image", "", kOk, {0x180002}, kOpenSettleMs + 300},
    // A line that hangs up during the echo exchange is opened again.
    {"HangUpDuringEchoSyncReopens", 0x10, 0x180002, hangUpAtSyncChar(2),
     0, {"115200", "115200"}, "K 012 | K 01 T image", "", kOk, {0x180002}, {}, 60000},
    // A single read or write that fails with the hang-up code is enough.
    {"AbortedSyncWriteReopens", 0x10, 0x180002, abortAfterFirstSyncChar(&FakeLine::failNextWrite),
     0, {"115200", "115200"}, "K 0 | K 01 T image", "", kOk, {0x180002}, {}, 60000},
    {"AbortedSyncReadReopens", 0x10, 0x180002, abortAfterFirstSyncChar(&FakeLine::failNextRead),
     0, {"115200", "115200"}, "K 0 | K 01 T image", "", kOk, {0x180002}, {}, 60000},
    {"OtherSyncWriteFailureIsReportedAndTheExchangeGoesOn", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       r.box.onSyncChar = [](FakeLine& l, int n) {
         if (n == 0) l.failNextWrite(EIO);
       };
     },
     0, {"115200"}, "K 01 T image", "WriteFile error \n", kOk, {0x180002}},
    {"HangUpDuringEchoSyncWithFailingReopen", 0x10, 0x180002, hangUpAtSyncChar(2, ENOENT),
     1, {"115200"}, "K 012", "Inititialization of COM-port failed (Error:  2)\npadload: $DEV: $ENOENT (set PADLOAD_COM1 to the device of your adapter, such as $ADAPTER)\n"
     "padload: $DEV: the line was hung up while the tool was reaching the box (the box side closed it), and opening it "
     "again failed\n", "",
     {}, {}, 60000},
    // The name leads to another device after the hang-up (a pseudo-terminal
    // number given out again, another adapter as ttyUSB0): not one byte
    // goes to it, and the run ends saying so.
    {"HangUpThenTheNameLeadsToAnotherDevice", 0x10, 0x180002, hangUpAtSyncChar(2, 0, "someone else's adapter"),
     1, {"115200"}, "K 012", "Inititialization of COM-port failed (Error:  536870929)\n"
     "padload: $DEV: leads to another device now (someone else's adapter) than the one this box's run began on (the "
     "box's adapter); the tool did not use it\n"
     "padload: $DEV: the line was hung up while the tool was reaching the box (the box side closed it), and opening it "
     "again failed\n", "",
     {}, {}, 60000},
    {"HangUpOnEveryAttemptEndsWhenRetriesRunOut", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       r.box.echo = [](int, char) { return -1; };
       r.box.onSyncChar = [](FakeLine& l, int n) {
         if (n == 0) l.hangUpAt(l.clock().nowMs() + 5);
       };
     },
     1, std::vector<std::string>(16, "115200"), repeated("K 0", 16, " | "), "Access to bootloader failed \npadload: $DEV: the line was hung up (device removed?)\n", "",
     {}, {}, 16 * 10000},
    // The download's waits without limit end on a hung-up line.
    {"HangUpBeforeTheDownloadPrompt", 0x10, 0x180002,
     [](Rig& r) {
       r.box.sayGranted = true;
       r.box.afterVersionLine = [](FakeLine& l) { l.hangUpAt(l.clock().nowMs() + 1000); };
     },
     1, {"115200"}, "K 01 T", "WaitFor error  995\npadload: $DEV: the line was hung up (device removed?)\n", "Access to bootloader version:  24.2\n", {}, {}, 10000},
    {"HangUpWhileTheFlashIsProgrammed", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       r.box.afterImage = [](FakeLine& l) { l.hangUpAt(l.clock().nowMs() + 5000); };
     },
     1, {"115200"}, "K 01 T image", "WaitFor error  995\npadload: $DEV: the line was hung up (device removed?)\n", "Done!                   \nProgramming the flash memory...",
     {0x180002}, {}, 30000},
    // Loop mode: every box is judged on its own. The patch an empty
    // bootloader gets is not the next box's, which is refused as it would
    // be alone.
    {"LoopModeJudgesEveryBoxOnItsOwn", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       loopOver(r, {"Bootloader Version: ffff.ffff\r\n", "Bootloader Version 24.3\r\n"});
     },
     1, {"115200", "115200"}, "K 01 T image | K 01 T image",
     "padload: the image's id 0x00180002 is that of bootloader 24.2, the box runs 24.3 (0x00180003); use the image "
     "made for this box, or -x to send this one with the box's id\n",
     "error -> wrong hardware IDs  (0x00180002 != 0x00180003)\n", {0x180002, 0x12121212}},
    // The id a patched lookup chose for the last box is not the image's: an
    // empty bootloader takes the version the image was made for.
    {"LoopModeEmptyBootloaderTakesTheImagesOwnVersion", 0x10, 0x180002,
     [](Rig& r) {
       xmodemBox(r);
       operatorMode(r);
       r.settings.patchFlag = true;
       loopOver(r, {"Bootloader Version 24.3\r\n", "Bootloader Version: ffff.ffff\r\n"});
     },
     0, {"115200", "115200"}, "K 01 T image | K 01 T image", "",
     "Access to bootloader version:  65535.65535\nAccess to bootloader version:  24.2\n", {0x180003, 0x180002}},
    // Nor is the type: every box's port opens at the rate of the image's
    // family.
    {"LoopModeOpensEveryBoxAtTheImagesRate", 0x01, 0x10007,
     [](Rig& r) {
       r.box.takesImage = true;
       loopOver(r, {"Bootloader Version 24.2\r\n", "Bootloader Version 24.2\r\n"});
     },
     0, {"38400 cts", "38400 cts"}, "K image | K image", "", kOk, {0x180002, 0x180002}},
};

TEST_F(RunDriverTest, Branches) {
  for (const DriverCase& c : kDriverCases) {
    SCOPED_TRACE(c.name);
    VirtualClock caseClock;
    auto caseLine = std::make_shared<FakeLine>(caseClock);
    Devices caseDevices(caseLine);
    ConsoleCapture out;
    FloodGuard guard(out);
    ScriptedBox caseBox;
    RunSettings caseSettings;
    Rig rig{caseSettings, caseBox, *caseLine, caseDevices, out};
    c.setup(rig);
    // With -s the name is the satellite service's, not an image's.
    if (!caseSettings.satelliteMode) caseSettings.imagePath = image(c.type, c.id);
    caseBox.attach(*caseLine);
    const uint32_t start = caseClock.nowMs();

    int exitCode = -1;
    try {
      exitCode = runUpdate(caseSettings);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(exitCode, c.exitCode);

    std::vector<std::string> openings;
    for (const auto& o : caseDevices.openings) openings.push_back(describe(o.settings));
    EXPECT_EQ(openings, c.openings);
    EXPECT_EQ(wire(caseBox, caseDevices), c.wire);
    std::string err = c.err;
    const std::pair<std::string, std::string> placeholders[] = {
        {"$DEV", portDevicePath(1)}, {"$EIO", systemErrorText(EIO)}, {"$ENOENT", systemErrorText(ENOENT)},
        {"$ADAPTER", adapterDeviceExample()}, {"$IMAGE", caseSettings.imagePath.value_or("")}};
    for (const auto& [name, value] : placeholders) {
      for (auto at = err.find(name); at != std::string::npos; at = err.find(name, at + value.size()))
        err.replace(at, name.size(), value);
    }
    EXPECT_EQ(out.err, err);
    EXPECT_NE(out.out.find(c.outHas), std::string::npos) << out.out;
    EXPECT_EQ(caseBox.imageIds, c.imageIds);
    if (c.gapMs) {
      EXPECT_EQ(gapBeforeSync(caseBox, caseDevices), c.gapMs);
    }
    if (c.withinMs) {
      EXPECT_LT(caseClock.nowMs() - start, *c.withinMs);
    }
    // The image is checked once per run, and every port is given back.
    EXPECT_EQ(out.out.find("Checking file"), out.out.rfind("Checking file"));
    EXPECT_EQ(caseLine->closes, caseLine->opens);
  }
}

}  // namespace
}  // namespace padload::test
