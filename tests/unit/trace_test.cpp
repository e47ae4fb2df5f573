// The wire trace: what a traced port records, read back by the trace
// reader, and a trace file that does not keep up never holding the line.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "support/fake_port.h"
#include "support/virtual_clock.h"
#include "trace/trace_format.h"
#include "trace/trace_log.h"
#include "trace/trace_reader.h"
#include "trace/tracing_port.h"

namespace padload {
namespace {

using Kind = TraceRecord::Kind;
using test::FakeLine;
using test::FakePort;
using test::VirtualClock;

// A trace file in memory that can be made to stall: while `held`, every
// write waits, as a FIFO nobody reads or a hung network file system would.
struct HeldFile final : ObserverFile {
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::string text;
  };
  explicit HeldFile(std::shared_ptr<State> s) : state(std::move(s)) {}
  bool write(const char* data, size_t size) override {
    std::unique_lock lock(state->mutex);
    state->released.wait(lock, [&] { return !state->held; });
    state->text.append(data, size);
    return true;
  }
  std::shared_ptr<State> state;
};

std::vector<TraceRecord> readBack(const std::string& text) {
  std::istringstream in(text);
  std::vector<TraceRecord> records;
  std::string error;
  EXPECT_TRUE(readTrace(in, records, error)) << error << "\n" << text;
  return records;
}

TEST(Trace, APortRecordsWhatCrossesTheLineAndTheReaderGetsItBack) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  auto state = std::make_shared<HeldFile::State>();
  auto log = std::make_shared<TraceLog>(std::make_unique<HeldFile>(state));
  log->append(kTraceHeader);
  {
    PortHandle port = traceSerialPort(std::make_unique<FakePort>(line, "/dev/ttyUSB0"), log, 0);
    LineSettings s;
    s.baudRate = 57600;
    s.evenParity = true;
    ASSERT_TRUE(port->applySettings(s));
    ASSERT_TRUE(port->setWriteTimeouts({1, 10}));
    std::vector<uint8_t> block(70);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
    size_t written = 0;
    ASSERT_TRUE(port->write(block.data(), block.size(), written));
    line->send("granted\r\n");
    uint8_t answer[32];
    ASSERT_EQ(port->read(answer, sizeof answer), 9);
    EXPECT_FALSE(port->waitReadable(1500));  // a time-out the tool declares
    EXPECT_FALSE(port->waitReadable(10));    // a pause between pieces: not recorded
    line->hangUpAt(clock.nowMs());
    EXPECT_LT(port->read(answer, sizeof answer), 0);
    EXPECT_EQ(lastError(), kErrorOperationAborted);  // the recording keeps the reason
    port->close();
  }
  EXPECT_EQ(log->finish(5000), 0u);

  const auto records = readBack(state->text);
  std::vector<Kind> kinds;
  for (const auto& r : records) kinds.push_back(r.kind);
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Open, Kind::Line, Kind::Writes, Kind::Sent, Kind::Received, Kind::Wait,
                                      Kind::HangUp, Kind::Close}));
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].text, "/dev/ttyUSB0");
  EXPECT_EQ(records[1].line.baudRate, 57600u);
  EXPECT_TRUE(records[1].line.evenParity);
  EXPECT_EQ(records[3].bytes, line->written);  // 70 bytes over three lines, joined again
  EXPECT_EQ(std::string(records[4].bytes.begin(), records[4].bytes.end()), "granted\r\n");
  EXPECT_EQ(records[5].first, 1500u);
}

TEST(Trace, AStalledFileNeverHoldsTheLineAndSaysWhatItLost) {
  auto state = std::make_shared<HeldFile::State>();
  state->held = true;
  constexpr size_t kLimit = 8 * 1024;
  TraceLog log(std::make_unique<HeldFile>(state), kLimit);
  // Far more than the log keeps while its file takes nothing: every append
  // comes back, and what did not fit is counted (all but the limit and the
  // one record the writer may hold).
  const std::string record(1024, 'x');
  constexpr size_t kAppends = 100;
  for (size_t i = 0; i < kAppends; ++i) log.append(record);
  {
    const std::lock_guard lock(state->mutex);
    state->held = false;
  }
  state->released.notify_all();
  const uint64_t lost = log.finish(60000);
  EXPECT_GE(lost, kAppends * record.size() - kLimit - record.size());
  EXPECT_EQ(state->text.size() + lost - std::string_view(state->text).substr(state->text.find('#')).size(),
            kAppends * record.size());
  EXPECT_TRUE(state->text.ends_with("bytes of records dropped here: the trace file did not keep up\n"));
}

TEST(Trace, TheEndOfARunWaitsForAStalledFileOnlyAShortTime) {
  auto state = std::make_shared<HeldFile::State>();
  state->held = true;
  {
    TraceLog log(std::make_unique<HeldFile>(state));
    log.append("0 open /dev/ttyS1\n");
    log.append("1 close\n");
    EXPECT_GT(log.finish(50), 0u);  // what the file has not taken is reported
  }
  const std::lock_guard lock(state->mutex);
  state->held = false;
  state->released.notify_all();
}

TEST(Trace, TheReaderRefusesWhatIsNotATraceAndNamesTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "line 1: not a padload trace"},
      {"padload-trace 2\n", "line 1: not a padload trace"},
      {"padload-trace 1\n0 open /dev/x\n5 > 0g\n", "line 3: \"0g\" is not a byte"},
      {"padload-trace 1\n# remark\n5 sing\n", "line 3: unknown record \"sing\""},
      {"padload-trace 1\n5 line 9600 parity=odd flow=none dtr=0 rts=0\n", "line 2: a line record needs"},
      {"padload-trace 1\nx close\n", "line 2: \"x\" is not a time"},
      {"padload-trace 1\n5\n", "line 2: no time and kind"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    std::vector<TraceRecord> records;
    std::string error;
    EXPECT_FALSE(readTrace(in, records, error)) << c.text;
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

// Every field is taken the same strict way: digits only and all of the
// word, within its range, nothing after the record; and whatever the file
// holds comes back escaped in the error, never raw.
TEST(Trace, TheReaderTakesEveryFieldStrictlyAndEscapesWhatItQuotes) {
  const std::string sum20(20, '1');
  const struct {
    std::string record;
    const char* error;  // empty: the record is taken
  } cases[] = {
      {"5 stripped 10 sum=0x", "line 2: stripped needs BYTES sum=0xSUM"},
      {"5 stripped 10 sum=0x" + sum20, "line 2: stripped needs BYTES sum=0xSUM"},
      {"5 stripped 10 sum=0x12zz", "line 2: stripped needs BYTES sum=0xSUM"},
      {"5 stripped 10 sum=0x-1", "line 2: stripped needs BYTES sum=0xSUM"},
      {"5 stripped -10 sum=0x1", "line 2: stripped needs BYTES sum=0xSUM"},
      {"5 stripped 10 sum=0xffffffff", ""},
      {"5 stripped 10 sum=0x1ffffffff", "line 2: stripped needs BYTES sum=0xSUM"},
      {"+5 close", "line 2: \"+5\" is not a time"},
      {"99999999999999999999 close", "line 2: \"99999999999999999999\" is not a time"},
      {"5 close now", "line 2: close record followed by \"now\""},
      {"5 wait 1x", "line 2: wait needs its milliseconds: \"1x\" is not"},
      {"5 wait", "line 2: wait needs its milliseconds: no milliseconds"},
      {"5 write-timeout 3", "line 2: write-timeout needs two numbers"},
      {"5 line 4294967296 parity=none flow=none dtr=0 rts=0", "line 2: a line record needs"},
      {"5 > 1", "line 2: \"1\" is not a byte"},
      {"5 > 0x1", "line 2: \"0x1\" is not a byte"},
      {"5 interrupted 2", ""},
      {"5 interrupted 256", "line 2: interrupted needs its signal"},
      {"5 \x1b[2J\x07", "line 2: unknown record \"\\x1b[2J\\x07\""},
      {"5 > 4\x1b", "line 2: \"4\\x1b\" is not a byte"},
  };
  for (const auto& c : cases) {
    std::istringstream in("padload-trace 1\n" + c.record + "\n");
    std::vector<TraceRecord> records;
    std::string error;
    const bool read = readTrace(in, records, error);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.record << ": " << error;
      continue;
    }
    EXPECT_FALSE(read) << c.record;
    EXPECT_TRUE(error.starts_with(c.error)) << c.record << ": " << error;
    EXPECT_TRUE(std::all_of(error.begin(), error.end(), [](char ch) { return ch >= 0x20 && ch < 0x7F; })) << error;
  }
}

// A trace cut anywhere (a full disk, a crash, head -c) reads up to its
// last whole record and says where it was cut; so does one whose cut line
// the interruption's record follows. A damaged line anywhere else is an
// error.
TEST(Trace, ACutTraceReadsUpToItsLastWholeRecordAndSaysWhere) {
  const std::string whole =
      "padload-trace 1\n1 open /dev/ttyS1\n2 line 115200 parity=none flow=none dtr=1 rts=1\n"
      "30 > 20 68 61 6c 76 63 6f 6d\n40 < 67 72 61 6e 74 65 64 0d 0a\n50 stripped 132 sum=0x3f1e\n60 close\n";
  for (size_t size = kTraceHeader.size(); size <= whole.size(); ++size) {
    const std::string text = whole.substr(0, size);
    std::istringstream in(text);
    std::vector<TraceRecord> records;
    std::string error;
    TraceEnding ending;
    ASSERT_TRUE(readTrace(in, records, error, &ending)) << size << ": " << error;
    const size_t wholeLines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(ending.cut, !text.ends_with('\n')) << size;
    if (ending.cut) {
      EXPECT_EQ(ending.cutLine, wholeLines + 1) << size;
    }
    EXPECT_EQ(records.size(), wholeLines - 1) << size;
    EXPECT_FALSE(ending.interrupted);
  }

  const std::string start = "padload-trace 1\n1 open /dev/ttyS1\n30 > 20 68 6";
  const struct {
    std::string rest;
    bool read;
    size_t cutLine;       // or the line of the error
    Kind last;
  } cases[] = {
      {"\n90 interrupted 2\n", true, 3, Kind::Interrupted},
      {"\n\n90 > 18 18\n90 interrupted 15\n", true, 3, Kind::Interrupted},
      {"\n90 close\n", false, 3, Kind::Close},
      {"\n90 interrupted 2\n91 close\n", true, 3, Kind::Close},
      {"\n90 > 18 18\n", false, 3, Kind::Sent},
  };
  for (const auto& c : cases) {
    std::istringstream in(start + c.rest);
    std::vector<TraceRecord> records;
    std::string error;
    TraceEnding ending;
    ASSERT_EQ(readTrace(in, records, error, &ending), c.read) << c.rest << error;
    if (!c.read) {
      EXPECT_TRUE(error.starts_with("line " + std::to_string(c.cutLine) + ": ")) << error;
      continue;
    }
    EXPECT_TRUE(ending.cut);
    EXPECT_EQ(ending.cutLine, c.cutLine);
    EXPECT_TRUE(ending.interrupted);
    EXPECT_EQ(records.back().kind, c.last);
  }
}

}  // namespace
}  // namespace padload
