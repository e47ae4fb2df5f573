// The wire trace: what a traced port records, read back by the trace
// reader, and a trace file that does not keep up never holding the line.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace padload
