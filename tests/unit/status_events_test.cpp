#include "status/status_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "console_capture.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/error_codes.h"
#include "test_files.h"
#include "virtual_clock.h"
#include "serial/quiet_wait_notice.h"

namespace padload::test {
namespace {

// Keeps every event line it is handed.
class RecordedEvents final : public StatusOutput {
public:
  explicit RecordedEvents(std::vector<std::string>& lines) : lines_(lines) {}

private:
  Written writeNow(std::string_view line) override {
    lines_.emplace_back(line);
    return {line.size()};
  }
  void awaitRoom(uint32_t) override {}

  std::vector<std::string>& lines_;
};

class StatusEventsTest : public ::testing::Test {
protected:
  StatusEventsTest() { addStatusOutput(std::make_unique<RecordedEvents>(lines)); }
  ~StatusEventsTest() override { closeStatusEvents(); }

  size_t count(const std::string& fragment) const {
    size_t n = 0;
    for (const std::string& l : lines) n += l.find(fragment) != std::string::npos;
    return n;
  }

  VirtualClock clock;
  ConsoleCapture console;
  std::vector<std::string> lines;
};

TEST(JsonString, EscapesWhatJsonRequiresAndReplacesBytesThatAreNotUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"image.pad", R"("image.pad")"},
      {R"(a "quoted" \path\)", R"("a \"quoted\" \\path\\")"},
      {"line\nend\r\ttab\b\f", R"("line\nend\r\ttab\b\f")"},
      {std::string("nul\0soh\x01us\x1f del\x7f", 16), R"("nul\u0000soh\u0001us\u001f del\u007f")"},
      {"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\xA6", "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x93\xA6\""},
      {"latin1 \xFC!", R"("latin1 \ufffd!")"},
      {"cut \xE2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xC0\xAF \xE0\x80\xAF", R"("overlong \ufffd\ufffd \ufffd\ufffd\ufffd")"},
      {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
      {"beyond \xF4\x90\x80\x80", R"("beyond \ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.json;
}

// A box that fails: its result names the first failure message it printed
// (as printed), the last explanation line and the box's last words (as a
// JSON string); notices and progress are not taken for the failure, and
// the next box starts clean.
TEST_F(StatusEventsTest, BoxResultNamesItsFailureAndTheNextBoxStartsClean) {
  statusRunStart({"image.pad", 65531, 0x10, 0x180002, 2, "/dev/ttyUSB0", true});
  statusPortOpened("/dev/ttyUSB0");
  statusBoxReached(24, 2);
  statusProcedure("Generation12Download");
  explainWaitingForFile("hyper.pad");
  printLine(Stream::Out, Msg::StillTryingToConnect);
  clock.advance(1500);
  printLine(Stream::Err, Msg::TimeOut);
  printLine(Stream::Err, Msg::AccessFailed);
  explainWaitFailure("/dev/ttyUSB0", ERR_TIMEOUT);
  statusBoxWords("ERROR: first");
  statusBoxWords("ERROR: disk \"A\\\" full\r\n");
  statusBoxResult(false);
  statusPortOpened("/dev/ttyUSB0");
  clock.advance(700);
  statusBoxWords("Start application");
  statusBoxResult(true);
  statusRunEnd(0);

  const std::vector<std::string> expected = {
      R"({"event":"start","box":1,"ms":0,"image":"image.pad","size":65531,"type":16,"id":1572866,"port":2,)"
      R"("device":"/dev/ttyUSB0","loop":true})" "\n",
      R"({"event":"port","box":1,"ms":0,"device":"/dev/ttyUSB0"})" "\n",
      R"({"event":"box","box":1,"ms":0,"version":"24.2"})" "\n",
      R"({"event":"procedure","box":1,"ms":0,"procedure":"Generation12Download"})" "\n",
      R"({"event":"result","box":1,"ms":1500,"ok":false,"duration_ms":1500,"message":25,"text":"Time out",)"
      R"("explanation":"padload: /dev/ttyUSB0: the box did not answer in time","box_words":"ERROR: disk \"A\\\" full"})"
      "\n",
      R"({"event":"port","box":2,"ms":1500,"device":"/dev/ttyUSB0"})" "\n",
      R"({"event":"result","box":2,"ms":2200,"ok":true,"duration_ms":700})" "\n",
      R"({"event":"end","box":2,"ms":2200,"code":0})" "\n",
  };
  EXPECT_EQ(lines, expected);
}

// A failure before any box (a refused image, a bad option) is named by the
// run's end.
TEST_F(StatusEventsTest, FailureBeforeAnyBoxIsNamedByTheEnd) {
  printText(Stream::Out, Msg::CheckingFile);
  printLine(Stream::Out, Msg::CheckFailed);
  explainFileError("image.pad", 2);
  statusRunEnd(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(R"({"event":"end","box":1,"ms":0,"code":1,"message":3,"text":"failed. Abort!",)"
                           R"("explanation":"padload: image.pad: )", 0), 0u) << lines[0];
}

// However often the transfer reports, a reader gets at most four progress
// events a second, the first and the last byte always among them.
TEST_F(StatusEventsTest, ProgressIsRateLimitedOnThePlatformClock) {
  const uint64_t total = 100000;
  for (uint64_t done = 128; done < total; done += 128) {
    statusProgress(done, total);
    clock.advance(10);
  }
  statusProgress(total, total);
  statusProgress(total, total);
  // 781 reports over 7.81 s.
  EXPECT_GE(count("\"progress\""), 31u);
  EXPECT_LE(count("\"progress\""), 34u);
  EXPECT_NE(lines.front().find(R"("percent":0,"bytes":128,"total":100000)"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find(R"("percent":100,"bytes":100000,"total":100000)"), std::string::npos) << lines.back();
}

// Each quiet-wait notice is also an event: what the wait is for, how long
// it has heard nothing, and the line printed.
TEST_F(StatusEventsTest, QuietWaitNoticeIsAWaitingEvent) {
  quietWaitNotice("/dev/ttyUSB0", QuietWaitSubject::BoxText, "finished!")(29500);
  quietWaitNotice("/dev/ttyUSB0", QuietWaitSubject::BoxReport)(329000);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"event":"waiting","box":1,"ms":0,"for":"box_text","seconds":29,"box_text":"finished!",)"
            R"("notice":"padload: /dev/ttyUSB0: waiting for the box to send \"finished!\", nothing for 29 s; the box )"
            R"(may be switched off, the cable loose or on another port; Ctrl-C ends the run and restores the port"})" "\n");
  EXPECT_TRUE(lines[1].starts_with(R"({"event":"waiting","box":1,"ms":0,"for":"box_report","seconds":329,"notice":)"))
      << lines[1];
  // The console gets the notices as before.
  EXPECT_TRUE(console.err.starts_with("padload: /dev/ttyUSB0: waiting for the box to send \"finished!\", nothing for 29 s;"))
      << console.err;
}

// A reader that never reads: the run's end gives what waits half a second
// on the platform clock, then names how many events the reader lost.
TEST(StatusEventsLost, StalledReaderIsGivenUpAtTheEndWithTheNumberLost) {
  class Stalled final : public StatusOutput {
    Written writeNow(std::string_view) override { return {0}; }
    void awaitRoom(uint32_t ms) override { sleepMs(ms); }
  };
  VirtualClock clock;
  ConsoleCapture console;
  std::vector<StatusProblem> problems;
  openStatusEvents([&](const StatusProblem& p) { problems.push_back(p); });
  addStatusOutput(std::make_unique<Stalled>(), "PADLOAD_STATUS_FD", "5");
  statusPortOpened("/dev/ttyUSB0");
  statusBoxResult(true);
  const uint32_t start = clock.nowMs();
  statusRunEnd(0);
  closeStatusEvents();
  EXPECT_EQ(clock.nowMs() - start, 500u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].failure, StatusFailure::EventsLost);
  EXPECT_EQ(problems[0].code, 3u);
  EXPECT_EQ(problems[0].value, "5");
}

// A signal ends the run from its handler: the end event is composed there
// from what was prepared, for the box in progress, and goes to every
// destination (a file here, appended to).
TEST(StatusInterrupted, HandlerWritesTheEndEventForTheBoxInProgress) {
  TempDir dir;
  const std::string path = dir.path("events.jsonl");
  writeFile(path, std::string("earlier\n"));
  StatusOpenResult opened = openStatusFile(path);
  ASSERT_TRUE(opened.output);
  addStatusOutput(std::move(opened.output));
  statusPortOpened("COM1");
  statusBoxResult(true);
  statusPortOpened("COM1");
  // The file's own thread writes the events: the handler comes after them.
  const auto portEvents = [&] {
    const std::string text = readFile(path);
    size_t n = 0;
    for (size_t at = text.find("\"event\":\"port\""); at != std::string::npos; at = text.find("\"event\":\"port\"", at + 1)) ++n;
    return n;
  };
  while (portEvents() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  writeInterruptedStatusEvent(130);
  const std::string text = readFile(path);
  closeStatusEvents();
  EXPECT_TRUE(text.starts_with("earlier\n{\"event\":\"port\",\"box\":1,")) << text;
  EXPECT_TRUE(text.ends_with("\n{\"event\":\"end\",\"box\":2,\"code\":130,\"interrupted\":true}\n")) << text;
  // With no destination left, nothing is prepared and nothing written.
  writeInterruptedStatusEvent(130);
  EXPECT_EQ(readFile(path), text);
}

TEST(StatusOpen, DescriptorVariableMustHoldADescriptorNumber) {
  for (const char* value : {"", "x", "3x", "-1", "99999999999"})
    EXPECT_NE(openStatusDescriptor(value).failure, StatusFailure::None) << value;
}

}  // namespace
}  // namespace padload::test
