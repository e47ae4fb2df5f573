// OpenPort and SetSpeed against a recording port on the virtual clock: the
// order of the set-up steps, what each flag turns into, and how a failed
// step ends. The real device behaviour is covered in serial_port_test.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/open_port.h"
#include "support/virtual_clock.h"

namespace padload {
namespace {

using test::VirtualClock;

// Log shared by every RecordingPort a test creates. The fixture owns it, so it outlives the ports
// that OpenPort closes and drops on a failure.
struct Recording {
  std::vector<std::string> steps;  // "<step>@<virtual ms since start>"
  std::vector<LineSettings> applied;
  WriteTimeouts timeouts;
  std::string failStep;  // the step that fails, e.g. "get2"
  // Counts closes of an open port only, so closing twice counts once.
  int closes = 0;
  int opens = 0;
  std::vector<std::string> paths;
};

// The error a failing step sets; the tests require lastError() to still hold it after OpenPort has
// closed the port.
constexpr uint32_t kStepFailure = 1234;

// Port that records each fallible step with its virtual time and fails the one named by
// Recording::failStep. getWriteTimeouts, read, write and waitReadable never fail and are not
// recorded.
class RecordingPort final : public SerialPort {
public:
  RecordingPort(Recording& r, VirtualClock& c, std::string path) : r_(r), clock_(c), path_(std::move(path)) {}
  const std::string& path() const override { return path_; }
  bool getSettings(LineSettings& out) override {
    // Numbered reads let a test fail one read alone: the first call is recorded as "get1" and the
    // next as "get2".
    if (!step("get" + std::to_string(++gets_))) return false;
    out = current_;
    return true;
  }
  bool applySettings(const LineSettings& s) override {
    if (!step("apply")) return false;
    // Every applied setting is kept, and current_ takes it, so a later read returns what was
    // applied.
    r_.applied.push_back(s);
    current_ = s;
    return true;
  }
  bool getWriteTimeouts(WriteTimeouts& out) override {
    out = r_.timeouts;
    return true;
  }
  bool setWriteTimeouts(const WriteTimeouts& t) override {
    if (!step("timeouts")) return false;
    r_.timeouts = t;
    return true;
  }
  long read(uint8_t*, size_t) override { return 0; }
  bool write(const uint8_t*, size_t, size_t& written) override {
    written = 0;
    return true;
  }
  bool waitReadable(uint32_t) override { return false; }
  void clearErrors() override {}
  void close() override {
    if (open_) ++r_.closes;
    open_ = false;
    // Because close clears the last error, a test that still sees kStepFailure shows that the
    // failed step's reason survived the close.
    setLastError(0);  // a close must not hide the reason of the failed step
  }
  bool isOpen() const override { return open_; }

  // What the port had before the tool touched it.
  LineSettings current_{9600, false, true, true, true};

private:
  bool step(const std::string& name) {
    // Times are relative to the clock's start at 1000 ms, so a step taken at once is recorded as
    // "@0".
    r_.steps.push_back(name + "@" + std::to_string(clock_.nowMs() - 1000));
    if (name != r_.failStep) return true;
    setLastError(kStepFailure);
    return false;
  }
  Recording& r_;
  VirtualClock& clock_;
  std::string path_;
  bool open_ = true;
  int gets_ = 0;
};

class OpenPortSteps : public ::testing::Test {
protected:
  void SetUp() override {
    // Every port that OpenPort opens is a RecordingPort on the fixture's record and clock, and its
    // path is logged.
    setSerialDeviceOpener([this](const std::string& path) -> PortHandle {
      ++rec.opens;
      rec.paths.push_back(path);
      return std::make_unique<RecordingPort>(rec, clock, path);
    });
  }
  // Removes the opener, so tests after this one do not get recording ports.
  void TearDown() override { setSerialDeviceOpener(nullptr); }

  // Starts at 1000 ms, which step() subtracts.
  VirtualClock clock{1000};
  Recording rec;
};

TEST_F(OpenPortSteps, StepsRunInOrderWithTheSettlePauseBeforeTheLastRead) {
  PortHandle port = OpenPort(3, {.baudRate = 115200, .hardwareHandshake = true});
  ASSERT_NE(port, nullptr);
  // Three steps at 0 ms, then the second read 300 ms later: OpenPort lets the port settle on the
  // virtual clock before reading the settings back.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"get1@0", "apply@0", "timeouts@0", "get2@300"}));
  EXPECT_EQ(rec.closes, 0);
}

TEST_F(OpenPortSteps, PortNumbersOutsideOneToFourOpenNothing) {
  for (int portNumber : {0, 5, -1}) {
    SCOPED_TRACE(portNumber);
    setLastError(0);
    // Numbers outside one to four are refused before anything is opened: each sets ERR_BAD_PORT,
    // the opener never runs, and no time is slept.
    EXPECT_EQ(OpenPort(portNumber, {.baudRate = 38400, .hardwareHandshake = true}), nullptr);
    EXPECT_EQ(lastError(), ERR_BAD_PORT);
  }
  EXPECT_EQ(rec.opens, 0);
  EXPECT_EQ(clock.sleptMs(), 0u);
}

TEST_F(OpenPortSteps, AFailedStepClosesThePortAndKeepsItsReason) {
  const struct {
    const char* failStep;
    size_t stepsRun;
  } cases[] = {{"get1", 1}, {"apply", 2}, {"timeouts", 3}, {"get2", 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failStep);
    // A fresh record per case, so steps and closes are counted for this case alone.
    rec = Recording{};
    rec.failStep = c.failStep;
    EXPECT_EQ(OpenPort(1, {.baudRate = 38400, .hardwareHandshake = true}), nullptr);
    EXPECT_EQ(lastError(), kStepFailure);
    // Exactly one close on each failure, whichever step failed.
    EXPECT_EQ(rec.closes, 1);
    EXPECT_EQ(rec.steps.size(), c.stepsRun);
  }
}

TEST_F(OpenPortSteps, FlagsBecomeLineSettingsAndWriteTimeouts) {
  const struct {
    bool unlimitedWrites, hardwareHandshake, evenParity;
    bool expectHandshake;
    WriteTimeouts expectTimeouts;
  } cases[] = {
      {false, true, false, true, {1, 10}},
      {false, true, true, false, {1, 10}},  // even parity overrides the handshake
      {true, false, false, false, {0, 0}},
      {true, false, true, false, {0, 0}},
  };
  // Per the table, handshake lines come on only with hardware handshake and no even parity.
  // Unlimited writes give write timeouts of zero, and otherwise they are {1, 10}.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "unlimited " << c.unlimitedWrites << " handshake " << c.hardwareHandshake
                                      << " even " << c.evenParity);
    rec = Recording{};
    ASSERT_NE(OpenPort(2, {.baudRate = 38400,
                           .unlimitedWrites = c.unlimitedWrites,
                           .hardwareHandshake = c.hardwareHandshake,
                           .evenParity = c.evenParity}),
              nullptr);
    // Exactly one apply per open, carrying the rate and all four line flags.
    ASSERT_EQ(rec.applied.size(), 1u);
    const LineSettings& s = rec.applied[0];
    EXPECT_EQ(s.baudRate, 38400u);
    EXPECT_EQ(s.evenParity, c.evenParity);
    EXPECT_EQ(s.ctsFlow, c.expectHandshake);
    EXPECT_EQ(s.dtr, c.expectHandshake);
    EXPECT_EQ(s.rts, c.expectHandshake);
    EXPECT_EQ(rec.timeouts.perByteMs, c.expectTimeouts.perByteMs);
    EXPECT_EQ(rec.timeouts.constantMs, c.expectTimeouts.constantMs);
  }
}

TEST_F(OpenPortSteps, SetSpeedAppliesOnlyAChangedRate) {
  RecordingPort port(rec, clock, "/dev/x");
  // The port's settings before the speed changes; only the rate may differ in what SetSpeed
  // applies.
  port.current_ = {38400, true, false, false, false};

  const uint32_t t0 = clock.nowMs();
  EXPECT_TRUE(SetSpeed(port, 38400));
  // An unchanged rate applies nothing but still pauses 300 ms.
  EXPECT_EQ(clock.nowMs() - t0, 300u);
  EXPECT_TRUE(rec.applied.empty());

  const uint32_t t1 = clock.nowMs();
  EXPECT_TRUE(SetSpeed(port, 9600));
  // A changed rate costs 800 ms in all and one apply that keeps the other four fields, as the
  // expected LineSettings shows.
  EXPECT_EQ(clock.nowMs() - t1, 800u);
  ASSERT_EQ(rec.applied.size(), 1u);
  EXPECT_EQ(rec.applied[0], (LineSettings{9600, true, false, false, false}));

  rec.failStep = "apply";
  // A failing apply makes SetSpeed return false, with the step's error left in lastError().
  EXPECT_FALSE(SetSpeed(port, 115200));
  EXPECT_EQ(lastError(), kStepFailure);
}

}  // namespace
}  // namespace padload
