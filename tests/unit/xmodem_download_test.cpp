#include "procedures/xmodem_download.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "support/console_capture.h"
#include "support/fake_port.h"
#include "support/xmodem_receiver.h"

namespace padload::test {
namespace {

int watchText(const std::string& report) {
  BoxReportWatch watch;
  int recognised = -1;
  for (char c : report) {
    recognised = watch.feed(static_cast<uint8_t>(c));
    if (recognised >= 0) return recognised;
  }
  return recognised;
}

// The box's final texts as it sends them, written out here rather than
// taken from the watch's own table.
const char* const kBoxTexts[] = {
    "Download failed! Please try again\n\r",
    "Wrong file format.\n\r",
    "CRC check failed! Please try again\n\r",
    "Header CRC check failed! Please try again\n\r",
    "The software cannot be used with this stb.\n\r",
    "Header size is invalid! Please try again\n\r",
    "This is not a newer software version\n\r",
    "Header type is unknown! Please try again\n\r",
    "Header length does not match the file! Please try again\n\r",
    "Start application         \n\r",
};

TEST(BoxReportWatch, RecognisesEachFinalTextInTheBoxesOrder) {
  static_assert(std::size(kBoxTexts) == BoxReportWatch::kTextCount);
  for (int i = 0; i < BoxReportWatch::kTextCount; ++i) {
    // "Header CRC check failed! ..." ends in "CRC check failed! ...", which
    // is matched first.
    EXPECT_EQ(watchText(std::string("xy") + kBoxTexts[i]), i == 3 ? 2 : i) << kBoxTexts[i];
    EXPECT_STREQ(BoxReportWatch::text(i), kBoxTexts[i]);
    EXPECT_EQ(BoxReportWatch::accepted(i), i == 9);
    // Cut short by its last character, no text is recognised.
    const std::string cut(kBoxTexts[i], std::strlen(kBoxTexts[i]) - 1);
    EXPECT_EQ(watchText(cut), -1) << kBoxTexts[i];
  }
  // A first character twice in a row breaks the match off for good.
  EXPECT_EQ(watchText(std::string("S") + kBoxTexts[9]), -1);
}

class XmodemDownloadTest : public testing::Test {
protected:
  XmodemDownloadTest() {
    line->send("Please start transfer with X modem protocol.\r\n", 10);
    line->send("\x15", 20);
    rx.attach(*line);
    const auto inner = line->onWrite;
    line->onWrite = [this, inner](FakeLine& l, std::span<const uint8_t> bytes) {
      inner(l, bytes);
      if (!rx.packets.empty() && rx.packets.back().size() == 1) l.send(report, 100);
    };
  }
  // The arguments keep a reference to the name: it must outlive them.
  const std::string imagePath = "image.pad";
  ProcedureArgs args() { return ProcedureArgs{port, image, imagePath, 300, 0x50001, false, false, false, 0}; }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
  XmodemReceiver rx;
  std::vector<uint8_t> image = std::vector<uint8_t>(300, 0x42);
  std::string report;
};

TEST_F(XmodemDownloadTest, AcceptedImageEchoesTheReportWithoutBanner) {
  report = std::string("\x01\xFF", 2) + "Checking...\n\rStart application         \n\r";
  EXPECT_EQ(XmodemDownload(args()), 0);
  EXPECT_EQ(rx.data().size(), 384u);
  EXPECT_TRUE(console.out.ends_with("Checking...\n\rStart application         \n\rDone!                   \n"))
      << console.out;
  EXPECT_EQ(console.out.find("EEEEE"), std::string::npos);
  EXPECT_TRUE(port.isOpen());
}

TEST_F(XmodemDownloadTest, RejectionAndHangUpEndWithTheErrorBanner) {
  report = "This is not a newer software version\n\r";
  EXPECT_EQ(XmodemDownload(args()), 1);
  EXPECT_NE(console.out.find("EEEEE"), std::string::npos);
  EXPECT_TRUE(console.out.ends_with("Done!                   \n"));

  // The box goes away before saying anything.
  line = std::make_shared<FakeLine>(clock);
  FakePort gone(line);
  ConsoleCapture out;
  line->send("Please start transfer with X modem protocol.", 10);
  line->send("\x15", 20);
  rx = XmodemReceiver{};
  rx.attach(*line);
  line->hangUpAt(clock.nowMs() + 5000);
  ProcedureArgs a{gone, image, "image.pad", 300, 0x50001, false, false, false, 0};
  EXPECT_EQ(XmodemDownload(a), 1);
  EXPECT_NE(out.out.find("EEEEE"), std::string::npos);
  EXPECT_EQ(out.err, "padload: /dev/fake: the line was hung up (device removed?)\n");
}

// A transfer that failed is a failure whatever the box reports after it:
// the watch still runs and shows the box's words, "Start application"
// without the ERROR banner, any other text with it.
TEST_F(XmodemDownloadTest, AFailedTransferFailsWhateverTheBoxSaysNext) {
  const struct {
    const char* name;
    std::string said;
    bool banner;
  } cases[] = {
      {"download failed", "Download failed! Please try again\n\r", true},
      {"start application", "Start application         \n\r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    console.out.clear();
    console.err.clear();
    rx.packets.clear();
    // Block 2 is cancelled: CAN CAN, then the box's report.
    rx.script = {{"\x06"}, {"\x18\x18" + c.said, 10}};

    EXPECT_EQ(XmodemDownload(args()), 1);

    EXPECT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2}));
    EXPECT_NE(console.out.find(c.said + (c.banner ? "\n" : "Done!")), std::string::npos) << console.out;
    EXPECT_EQ(console.out.find("EEEEE") != std::string::npos, c.banner) << console.out;
    EXPECT_TRUE(console.out.ends_with("Done!                   \n")) << console.out;
    EXPECT_EQ(console.err, "padload: /dev/fake: the box cancelled the transfer (blocks acknowledged: 1)\n");
    EXPECT_TRUE(port.isOpen());
    line->send("Please start transfer with X modem protocol.\r\n", 10);
    line->send("\x15", 20);
  }
}

}  // namespace
}  // namespace padload::test
