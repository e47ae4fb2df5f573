#include "procedures/block_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/stream_report.h"
#include "support/console_capture.h"
#include "support/fake_port.h"

namespace padload::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return b;
}

std::string progressFigure(int percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%4i %% transfered       ", percent);
  return text + std::string(27, '\b');
}

class BlockTransferTest : public testing::Test {
protected:
  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;

  // Where the pieces that reached the box end, counted from the start. A
  // block's end is always one of them (the line may cut a block further).
  std::vector<size_t> cuts() const {
    std::vector<size_t> ends;
    size_t total = 0;
    for (const auto& w : line->writes) ends.push_back(total += w.bytes.size());
    return ends;
  }
  bool cutAt(size_t offset) const {
    const auto c = cuts();
    return std::find(c.begin(), c.end(), offset) != c.end();
  }
  // When the piece that starts at `offset` reached the box.
  uint32_t timeOfPieceAt(size_t offset) const {
    size_t total = 0;
    for (const auto& w : line->writes) {
      if (total == offset) return w.atMs;
      total += w.bytes.size();
    }
    return 0;
  }
};

TEST_F(BlockTransferTest, PlainImageGoesOutInBlocksWithProgress) {
  const Bytes image = pattern(10240 + 100);
  EXPECT_EQ(SendFileInBlocks(port, image, {.showProgress = true}), 1);
  EXPECT_EQ(line->written, image);
  EXPECT_TRUE(cutAt(10240));
  EXPECT_EQ(console.out, progressFigure(99) + progressFigure(100));

  line->written.clear();
  console.out.clear();
  EXPECT_EQ(SendFileInBlocks(port, {}, {.showProgress = true}), 1);
  EXPECT_TRUE(line->written.empty());
  EXPECT_EQ(console.out, "");
}

TEST_F(BlockTransferTest, HeaderModeSendsTheAnnouncedHeaderBlockAndPauses) {
  Bytes image = pattern(20000);
  image[0] = 0x11;
  image[1] = 9;
  EXPECT_EQ(SendFileInBlocks(port, image, {.packBytes = true, .headerBlockFirst = true}), 1);
  EXPECT_EQ(line->written, image) << "header mode never packs";
  EXPECT_TRUE(cutAt(2) && cutAt(11) && cutAt(10251));
  EXPECT_EQ(timeOfPieceAt(11) - timeOfPieceAt(2), 1000u);

  // Without the announcement: two bytes, then whole blocks.
  line->writes.clear();
  image[0] = 0x12;
  EXPECT_EQ(SendFileInBlocks(port, image, {.headerBlockFirst = true}), 1);
  EXPECT_TRUE(cutAt(2) && cutAt(10242));
  EXPECT_FALSE(cutAt(11));
}

TEST_F(BlockTransferTest, BoxTextEndsTheTransferAtTheNextWrite) {
  const struct {
    const char* text;
    uint32_t code;
  } cases[] = {
      {"\r\nERROR: flash\r\n", ERR_BOX_ERROR},
      {"STOP", ERR_BOX_STOP},
      {"?", ERR_BOX_FAULT},
  };
  for (const auto& c : cases) {
    line->send(c.text);
    EXPECT_EQ(SendFileInBlocks(port, pattern(30000), {.packBytes = true}), 0);
    EXPECT_EQ(lastError(), c.code) << c.text;
  }
}

TEST_F(BlockTransferTest, IdleBoxTimesOutButATalkingOneDoesNot) {
  line->timeouts = WriteTimeouts{1, 10};
  line->ctsLowUntil = clock.nowMs() + 200000;
  const uint32_t start = clock.nowMs();
  EXPECT_EQ(SendFileInBlocks(port, pattern(100), {}), 0);
  EXPECT_EQ(lastError(), ERR_TIMEOUT);
  EXPECT_GT(clock.nowMs() - start, 120000u);
  EXPECT_LT(clock.nowMs() - start, 125000u);

  // A box that keeps talking while it holds the line is still alive.
  line->ctsLowUntil = clock.nowMs() + 200000;
  for (uint32_t t = 0; t < 200000; t += 50000) line->send("*", t);
  EXPECT_EQ(SendFileInBlocks(port, pattern(100), {}), 1);
}

TEST_F(BlockTransferTest, HungUpLineEndsTheTransfer) {
  line->hangUpAt(clock.nowMs());
  EXPECT_EQ(SendFileInBlocks(port, pattern(100), {.idleTimeoutMs = 0}), 0);
  EXPECT_EQ(lastError(), 995u);  // the operation-aborted code of a hung-up line
}

// One message per code, and for a box that broke the stream off, what it
// said: its error line as the stream's last read kept it, or its STOP.
TEST(ReportTransferFailure, OneMessagePerCodeWithTheBoxWords) {
  const struct {
    uint32_t code;
    const char* boxReply;  // the read that ended the stream, if any
    const char* err;
  } cases[] = {
      {ERR_TIMEOUT, nullptr, "Fatal error, settop box does not respond. Abort!\n\n"},
      {ERR_BOX_FAULT, nullptr, "Error(s) during erasing, programming or transfering. Abort!\n\n"},
      {ERR_FLASH_ID, nullptr, "Flash's manufacturer and/or device ids dont match!\n"},
      {ERR_BOX_ERROR, nullptr, "Error \npadload: the box reported an error\n"},
      {ERR_BOX_ERROR, "\r\nERROR: flash full\r\n",
       "Error \npadload: the box broke the transfer off with its error line: ERROR: flash full\n"},
      {ERR_BOX_STOP, nullptr,
       "Fatal error  536870920\n\npadload: the box stopped the transfer (it sent STOP) and did not take the image\n"},
      {2, nullptr, "Fatal error  2\n\n"},
  };
  for (const auto& c : cases) {
    ForgetStreamBoxWords();
    if (c.boxReply)
      KeepStreamBoxWords({reinterpret_cast<const uint8_t*>(c.boxReply), std::char_traits<char>::length(c.boxReply)});
    ConsoleCapture console;
    ReportTransferFailure(c.code);
    EXPECT_EQ(console.err, c.err);
    EXPECT_EQ(console.out, "");
  }
}

}  // namespace
}  // namespace padload::test
