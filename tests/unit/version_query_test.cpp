/*
 * Runs QueryBootloaderVersion over a fake serial line on a virtual clock, with a 15000 ms limit.
 * It checks the return value, the figures read and the last error left behind. Each case queues
 * timed bytes and seeds the last error first. The cases show that a blank after "Version" gives
 * decimal figures and that ": " gives hexadecimal ones.
 */
#include "serial/version_query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_port.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"

namespace padload::test {
namespace {

// Seeded as the last error before each call: getting it back proves the query set no error code of
// its own, even when it returns 0.
constexpr uint32_t kUntouched = 0xDEAD;

struct QueryCase {
  const char* name;
  std::vector<std::pair<uint32_t, std::string>> box;  // (ms after start, bytes)
  int result;
  int32_t major, minor;
  uint32_t code;  // kUntouched: no code of its own
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class VersionQueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(VersionQueryTest, ReadsTheVersionLine) {
  const QueryCase& c = GetParam();
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  for (const auto& [at, bytes] : c.box) line->send(bytes, at);
  setLastError(kUntouched);
  // Outputs start at -7 so a stale value would show; they are compared only when the query reports
  // success.
  int32_t major = -7, minor = -7;

  EXPECT_EQ(QueryBootloaderVersion(port, major, minor, 15000), c.result);
  if (c.result == 1) {
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
  }
  EXPECT_EQ(lastError(), c.code);
}

// A colon directly before the figures yields 0 with no error code. The expected 3.1 after
// "BBootloader" shows the first line is lost once its partial match breaks. Pieces count from the
// start: a line end at 14000 ms passes, one at 15001 ms times out.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionQueryTest,
    testing::Values(
        QueryCase{"DecimalAfterNoise", {{0, std::string("\x01\xff 12\r\nBootloader Version 1.9\r", 30)}}, 1, 1, 9, kUntouched},
        QueryCase{"LineFeedEndsTheLine", {{0, "Bootloader Version 24.2\n"}}, 1, 24, 2, kUntouched},
        QueryCase{"HexadecimalAfterColon", {{0, "Bootloader Version: 4.2\r\n"}}, 1, 4, 2, kUntouched},
        QueryCase{"HexadecimalTwoFigures", {{0, "Bootloader Version: 10.1\r\n"}}, 1, 16, 1, kUntouched},
        QueryCase{"EmptyBootloader", {{0, "Bootloader Version: ffff.ffff\r\n"}}, 1, 0xffff, 0xffff, kUntouched},
        QueryCase{"ColonWithoutBlankIsNoVersion", {{0, "Bootloader Version:1.9\r\n"}}, 0, 0, 0, kUntouched},
        QueryCase{"BrokenPartialMatchDropsTheByte",
                  {{0, "BBootloader Version 2.0\r\nBootloader Version 3.1\r\n"}}, 1, 3, 1, kUntouched},
        QueryCase{"SlowPiecesWithinTheDeadline",
                  {{0, "Bootloa"}, {9000, "der Version 24.16"}, {14000, "\r"}}, 1, 24, 16, kUntouched},
        QueryCase{"LineEndAfterTheDeadline",
                  {{0, "Bootloader Version 24.2"}, {15001, "\r"}}, 0, 0, 0, ERR_TIMEOUT},
        QueryCase{"SilentBox", {}, 0, 0, 0, ERR_TIMEOUT}),
    [](const testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

TEST(VersionQuery, SilentBoxTimesOutJustAfterTheLimit) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  const uint32_t start = clock.nowMs();
  int32_t major = 0, minor = 0;
  EXPECT_EQ(QueryBootloaderVersion(port, major, minor, 15000), 0);
  EXPECT_EQ(lastError(), ERR_TIMEOUT);
  // With nothing on the line, the virtual clock stops exactly one millisecond past the limit.
  EXPECT_EQ(clock.nowMs() - start, 15001u);
}

TEST(VersionQuery, HangUpReportsTheAbortedRead) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  line->send("Bootloader Ver");
  // The hang-up comes while a partial match is pending, so the aborted read is reported, not a
  // timeout.
  line->hangUpAt(clock.nowMs() + 100);
  int32_t major = 0, minor = 0;
  EXPECT_EQ(QueryBootloaderVersion(port, major, minor, 15000), 0);
  EXPECT_EQ(lastError(), kErrorOperationAborted);
}

TEST(VersionQuery, OverlongLineStopsAtTheBufferEnd) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  FakePort port(line);
  // Figures without a line end fill the receive buffer before the deadline, so the buffer-full
  // error wins over a timeout.
  line->send("Bootloader Version " + std::string(20000, '7'));
  int32_t major = 0, minor = 0;
  EXPECT_EQ(QueryBootloaderVersion(port, major, minor, 15000), 0);
  EXPECT_EQ(lastError(), ERR_RX_FULL);
}

}  // namespace
}  // namespace padload::test
