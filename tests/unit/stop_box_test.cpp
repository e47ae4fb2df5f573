/*
 * Checks StopBox against a fake line on a virtual clock, with the console captured. With true, the
 * box prompts: StopBox must wait for the box's text and the receiver's first request, then send a
 * dummy image that the XMODEM receiver collects. If an error line comes instead, it sends nothing
 * and reports the error. With false, it types the restart key once at the line's speed and again
 * after switching to 38400.
 */
#include "serial/stop_box.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "console_capture.h"
#include "fake_port.h"
#include "xmodem_receiver.h"

namespace padload::test {
namespace {

TEST(StopBox, PromptingBoxGetsTheDummyTransferOnlyAfterItsPrompt) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  ConsoleCapture console;
  XmodemReceiver rx;
  rx.attach(*line);
  line->send("Bootloader menu\r\nNow start download\r\n", 2000);
  line->send("\x15", 2100);  // the receiver's first NAK

  StopBox(port, true);

  ASSERT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2, 3, 4, -1}));
  // Nothing went out before the box asked for its image.
  EXPECT_GE(line->writes.front().atMs, 1000u + 2100u);
  const std::vector<uint8_t> data = rx.data();
  // The four numbered blocks make 512 bytes, so each carries 128.
  ASSERT_EQ(data.size(), 512u);
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0x91}));
  EXPECT_TRUE(std::all_of(data.begin() + 4, data.end(), [](uint8_t b) { return b == 0x12; }));
}

TEST(StopBox, ErrorInsteadOfThePromptSendsNothing) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  ConsoleCapture console;
  line->send("ERROR: no image\n", 10);

  StopBox(port, true);

  EXPECT_TRUE(line->written.empty());
  // The error line is echoed with blank lines around it, while the failure goes to standard error.
  EXPECT_EQ(console.out, "\n\nERROR: no image\n\n\n");
  EXPECT_EQ(console.err, "WaitFor error  536870919\npadload: the box reported an error\n");
}

TEST(StopBox, MenuBoxGetsTheRestartKeyAtBothSpeeds) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->settings.baudRate = 115200;
  const uint32_t start = clock.nowMs();

  StopBox(port, false);

  ASSERT_EQ(line->writes.size(), 2u);
  EXPECT_EQ(line->writtenText(), "11");
  // 300 ms pause, "1" at 115200; 300 ms pause, switch to 38400, 500 ms, "1".
  EXPECT_EQ(line->writes[0].atMs - start, 300u);
  ASSERT_EQ(line->applied.size(), 1u);
  EXPECT_EQ(line->applied[0].settings.baudRate, 38400u);
  EXPECT_EQ(line->applied[0].atMs - start, 600u);
  EXPECT_EQ(line->writes[1].atMs - start, 1100u);
  EXPECT_EQ(line->settings.baudRate, 38400u);
}

}  // namespace
}  // namespace padload::test
