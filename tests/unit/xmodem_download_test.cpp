#include "procedures/xmodem_download.h"

#include <gtest/gtest.h>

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

TEST(BoxReportWatch, RecognisesEachFinalTextInTheBoxesOrder) {
  for (int i = 0; i < BoxReportWatch::kTextCount; ++i) {
    EXPECT_EQ(watchText(std::string("xy") + BoxReportWatch::text(i)), i == 3 ? 2 : i) << BoxReportWatch::text(i);
    EXPECT_EQ(BoxReportWatch::accepted(i), i == 9);
  }
  // A first character twice in a row breaks the match off for good.
  EXPECT_EQ(watchText(std::string("S") + BoxReportWatch::text(9)), -1);
  // The three header rejections are texts of their own, ending "\n\r".
  for (int i : {5, 7, 8}) EXPECT_TRUE(std::string(BoxReportWatch::text(i)).ends_with("\n\r"));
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
  ProcedureArgs args() { return ProcedureArgs{port, image, "image.pad", 300, 0x50001, false, false, false, 0}; }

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

}  // namespace
}  // namespace padload::test
