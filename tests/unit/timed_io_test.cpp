/*
 * Drives WaitFor, WriteTimed and ReadByteTimed over a fake line whose bytes arrive at set virtual
 * times. Each case checks the result, the last-error code, the console text and when the call
 * ends. The WaitFor cases form one table run by a parameterized test, and single tests cover a
 * full receive buffer, a failed read, and late, partial, held, failing and empty writes.
 */
#include "serial/timed_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console_capture.h"
#include "fake_port.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "common/buffers.h"

namespace padload::test {
namespace {

// Set as the last error before a call; reading it back unchanged shows that the call left the code
// alone.
constexpr uint32_t kUntouched = 0xDEAD;

struct Arrival {
  uint32_t atMs;  // after the start of the call
  std::string bytes;
};

// One row of the WaitFor table; stop says whether a STOP line from the box ends the wait.
struct WaitForCase {
  const char* name;
  std::vector<Arrival> box;
  const char* text;
  uint32_t timeoutMs;
  int result;
  uint32_t code;       // kUntouched: the last-error value must stay as it was
  std::string printed; // what the operator sees
  uint32_t endsAtMs;   // virtual time when the call returns
  BoxStop stop = BoxStop::Ignored;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const WaitForCase& c, std::ostream* os) { *os << c.name; }

class WaitForTest : public testing::TestWithParam<WaitForCase> {};

TEST_P(WaitForTest, FollowsTheBoxText) {
  const WaitForCase& c = GetParam();
  VirtualClock clock(5000);
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  ConsoleCapture console;
  for (const Arrival& a : c.box) line->send(a.bytes, a.atMs);
  setLastError(kUntouched);

  EXPECT_EQ(WaitFor(port, c.text, c.timeoutMs, kQuietBoxNoticeMs, c.stop), c.result);
  EXPECT_EQ(lastError(), c.code);
  EXPECT_EQ(console.out, c.printed);
  EXPECT_EQ(console.err, "");
  EXPECT_EQ(clock.nowMs() - 5000, c.endsAtMs);
}

// Three hundred bytes of noise ahead of the text, which is still found with a zero time-out.
const std::string kNoise(300, '.');

// Time-outs end one millisecond past their limit (501, 1001), and zero means no limit. An error
// line counts only once its line end arrives, and text in the same read as an error line is found
// in either order. STOP ends the wait only under BoxStop::EndsWait, once whole (30 ms when split),
// never after the text, and inside an error line the error wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForTest,
    testing::Values(
        WaitForCase{"TextInFirstRead", {{0, "menu\r\nchoice!:"}}, "choice!:", 1000, 1, kUntouched, "", 0},
        WaitForCase{"TextSplitOverReads", {{0, "choi"}, {40, "ce!:"}}, "choice!:", 1000, 1, kUntouched, "", 40},
        WaitForCase{"TextAfterNoise", {{0, kNoise}, {10, "xx granted"}}, "granted", 0, 1, kUntouched, "", 10},
        WaitForCase{"ErrorLineCompletedLater",
                    {{0, "ERROR:ab"}, {30, "\n"}}, "choice!:", 1000, 0, ERR_BOX_ERROR,
                    "\n\nERROR:ab\n\n\n", 30},
        WaitForCase{"ErrorWithoutLineEndTimesOutSilently",
                    {{0, "ERROR:"}}, "choice!:", 500, 0, ERR_TIMEOUT, "", 501},
        WaitForCase{"ErrorLineBeforeText",
                    {{0, "ERROR: flash\n"}, {20, "choice!:"}}, "choice!:", 1000, 0, ERR_BOX_ERROR,
                    "\n\nERROR: flash\n\n\n", 0},
        WaitForCase{"ErrorLineAndTextInOneRead",
                    {{0, "ERROR: flash\nchoice!:"}}, "choice!:", 1000, 1, kUntouched, "", 0},
        WaitForCase{"TextAndErrorLineInOneRead",
                    {{0, "choice!:ERROR: flash\n"}}, "choice!:", 1000, 1, kUntouched, "", 0},
        WaitForCase{"NulDoesNotHideText",
                    {{0, std::string("\0\0choice!:", 10)}}, "choice!:", 1000, 1, kUntouched, "", 0},
        WaitForCase{"SilenceTimesOut", {}, "granted", 1000, 0, ERR_TIMEOUT, "", 1001},
        // After a stream the box may still stop the transfer.
        WaitForCase{"StopSplitOverReadsEndsAWaitAfterAStream",
                    {{0, "..ST"}, {30, "OP\r\n"}, {60, "finished!"}}, "finished!", 0, 0, ERR_BOX_STOP, "", 30,
                    BoxStop::EndsWait},
        WaitForCase{"StopAfterTheTextIsTooLate",
                    {{0, "finished!STOP"}}, "finished!", 0, 1, kUntouched, "", 0, BoxStop::EndsWait},
        WaitForCase{"StopInAnErrorLineIsTheError",
                    {{0, "ERROR: STOP\n"}}, "finished!", 0, 0, ERR_BOX_ERROR, "\n\nERROR: STOP\n\n\n", 0,
                    BoxStop::EndsWait},
        WaitForCase{"StopIgnoredElsewhere",
                    {{0, "STOP\r\n"}, {50, "choice!:"}}, "choice!:", 1000, 1, kUntouched, "", 50}),
    [](const testing::TestParamInfo<WaitForCase>& info) { return info.param.name; });

// With no time limit, the wait still ends once the receive buffer is full without the text.
TEST(WaitFor, FullBufferEndsEvenWithoutTimeLimit) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->send(std::string(6000, 'x'));
  line->send(std::string(6000, 'y'), 10);

  EXPECT_EQ(WaitFor(port, "choice!:", 0), 0);
  EXPECT_EQ(lastError(), ERR_RX_FULL);
  // What did not fit stays on the line.
  EXPECT_EQ(line->pendingNow(), 12000 - kReceiveCapacity);
}

// A hang-up 50 ms in ends the wait with the read's own code, not a time-out.
TEST(WaitFor, FailedReadEndsTheWaitWithItsCode) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->send("Now start", 0);
  line->hangUpAt(clock.nowMs() + 50);

  EXPECT_EQ(WaitFor(port, "Now start download", 0), 0);
  EXPECT_EQ(lastError(), kErrorOperationAborted);
}

// The bytes reach the line, but completing 1 ms past the limit still counts as a time-out.
TEST(WriteTimed, LateCompletionIsATimeout) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->writeDelayMs = 1001;

  EXPECT_EQ(WriteTimed(port, " halvcom", 8, 1000), 0);
  EXPECT_EQ(lastError(), ERR_TIMEOUT);
  EXPECT_EQ(line->writtenText(), " halvcom");
}

// With a zero limit, writes held by flow control for 100 ms are resumed until all five bytes are
// out.
TEST(WriteTimed, PartialWritesAreResumedUntilDone) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->timeouts = {1, 10};
  line->ctsLowUntil = clock.nowMs() + 100;  // flow control holds the line for a while

  EXPECT_EQ(WriteTimed(port, "12345", 5, 0), 1);
  EXPECT_EQ(line->writtenText(), "12345");
  EXPECT_GE(clock.nowMs(), line->ctsLowUntil);
}

// A line held for 10 s fails within 100 ms after the 1000 ms limit.
TEST(WriteTimed, HeldLineFailsAtTheDeadline) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->timeouts = {1, 10};
  line->ctsLowUntil = clock.nowMs() + 10000;
  const uint32_t start = clock.nowMs();

  EXPECT_EQ(WriteTimed(port, " halvcom", 8, 1000), 0);
  EXPECT_EQ(lastError(), ERR_TIMEOUT);
  EXPECT_GT(clock.nowMs() - start, 1000u);
  EXPECT_LT(clock.nowMs() - start, 1100u);
}

// A write failing with code 5 stops at once, sends nothing and leaves that code.
TEST(WriteTimed, OtherWriteFailuresEndAtOnce) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->failNextWrite(5);

  EXPECT_EQ(WriteTimed(port, "1", 1, 1000), 0);
  EXPECT_EQ(lastError(), 5u);
  EXPECT_TRUE(line->written.empty());
}

// Zero bytes still make one write call and report success.
TEST(WriteTimed, EmptyWriteSucceeds) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  EXPECT_EQ(WriteTimed(port, "", 0, 1000), 1);
  EXPECT_EQ(line->writes.size(), 1u);
}

TEST(ReadByteTimed, ByteWithinTheDeadline) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->send("\x06", 200);
  uint8_t byte = 0;
  EXPECT_TRUE(ReadByteTimed(port, byte, 500));
  EXPECT_EQ(byte, 0x06);
}

// A missing byte sets no error code, and the call ends one millisecond after its deadline.
TEST(ReadByteTimed, SilenceEndsAfterTheDeadlineWithoutACode) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  const uint32_t start = clock.nowMs();
  setLastError(kUntouched);
  uint8_t byte = 0;
  EXPECT_FALSE(ReadByteTimed(port, byte, 500));
  EXPECT_EQ(lastError(), kUntouched);
  EXPECT_EQ(clock.nowMs() - start, 501u);
}

}  // namespace
}  // namespace padload::test
