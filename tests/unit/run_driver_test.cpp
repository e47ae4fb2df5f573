#include "driver/run_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.h"
#include "fake_port.h"
#include "image/pad_format.h"
#include "test_files.h"

namespace padload::test {
namespace {

// The box side of the connection: answers the keyword, echoes the sync
// characters as its script says and announces its version.
struct ScriptedBox {
  std::string keyword = " halvcom";
  bool sayGranted = false;
  // Character echoed for the n-th sync character sent (0-based); -1: none.
  std::function<int(int n, char sent)> echo = [](int, char sent) { return sent; };
  std::string versionLine = "Bootloader Version 24.2\r\n";
  int silentRounds = 0;     // keywords that get no version line
  int hangUpRounds = 0;     // keywords after which the line hangs up
  std::string afterVersion; // sent right after the version line

  int keywords = 0;
  int syncChars = 0;

  void attach(FakeLine& line) {
    line.onWrite = [this](FakeLine& l, std::span<const uint8_t> bytes) { react(l, bytes); };
  }

  void answer(FakeLine& l) {
    if (keywords <= hangUpRounds) {
      l.hangUpAt(l.clock().nowMs() + 5);
      return;
    }
    if (keywords <= silentRounds) return;
    l.send(versionLine, 5);
    if (!afterVersion.empty()) l.send(afterVersion, 6);
  }

  void react(FakeLine& l, std::span<const uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text == keyword) {
      ++keywords;
      if (sayGranted) l.send("granted\r\n", 2);
      else answer(l);
    } else if (text == "\xAF\xFE") {
      answer(l);
    } else if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') {
      const int c = echo(syncChars++, text[0]);
      if (c >= 0) l.send(std::string(1, static_cast<char>(c)), 20);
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
  EXPECT_EQ(console.err, "Time out \nAccess to bootloader failed \n");
  EXPECT_EQ(line->opens, 1);
  EXPECT_EQ(line->closes, 1);
}

TEST_F(RunDriverTest, LostLineIsReopenedAtTheFamilyRate) {
  box.hangUpRounds = 1;
  box.versionLine = "Bootloader Version 2.0\r\n";
  EXPECT_EQ(run(0x02, 0), 1);
  ASSERT_EQ(line->opens, 2);
  EXPECT_EQ(line->applied.front().settings.baudRate, 115200u);
  EXPECT_EQ(line->applied.back().settings.baudRate, 38400u);
  EXPECT_NE(console.out.find("Access to bootloader version:  2.0\n"), std::string::npos);
  // The menu bootloaders' procedure comes later: the run must not claim success.
  EXPECT_NE(console.err.find("not available in this build"), std::string::npos);
  EXPECT_EQ(console.out.find("successfully"), std::string::npos);
}

TEST_F(RunDriverTest, LineLostOnEveryQueryEndsAfterSixteen) {
  box.hangUpRounds = 1000;
  EXPECT_EQ(run(0x12, 0x40015), 1);
  EXPECT_EQ(box.keywords, 16);
  EXPECT_EQ(line->opens, 16);
  EXPECT_EQ(console.err, "Access to bootloader failed \n");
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
    settings = RunSettings{};
    settings.patchFlag = c.patchOption;
    EXPECT_EQ(run(c.type, c.id), 1);
    EXPECT_NE(out.out.find(c.printed), std::string::npos) << out.out;
    if (c.accepted) {
      EXPECT_NE(out.err.find("not available in this build"), std::string::npos);
    } else {
      // Sent away with the menu's restart key at both speeds.
      EXPECT_EQ(line->writtenText().substr(line->written.size() - 2), "11");
      EXPECT_EQ(line->settings.baudRate, 38400u);
    }
  }
}

TEST_F(RunDriverTest, UnsupportedVersionIsReportedAndTheBoxSentAway) {
  box.versionLine = "Bootloader Version 4.26\r\n";
  EXPECT_EQ(run(0x12, 0x4001A), 1);
  EXPECT_EQ(console.err, "Bootloader version not supported:  4.26\n");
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

}  // namespace
}  // namespace padload::test
