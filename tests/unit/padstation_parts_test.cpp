// padstation's reading of status events and its CSV fields.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "csv_log.h"
#include "event_fields.h"
#include "status/status_events.h"

namespace padstation {
namespace {

// What the tool writes, the station reads back unchanged: quotes,
// backslashes, control characters and UTF-8 in a string field.
TEST(PadstationEvents, ReadsBackWhatTheToolWrites) {
  const std::string texts[] = {"plain", "q\"b\\s/", "tab\tnl\ncr\r\x01\x1f\x7f", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", ""};
  for (const std::string& text : texts) {
    const std::string line = "{\"event\":\"result\",\"box\":12,\"ok\":false,\"message\":13,\"explanation\":" +
                             padload::jsonString(text) + "}";
    const auto e = EventFields::parse(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->event(), "result");
    EXPECT_EQ(e->number("box"), 12);
    EXPECT_FALSE(e->flag("ok"));
    EXPECT_EQ(e->number("message"), 13);
    EXPECT_EQ(e->text("explanation"), text);
    EXPECT_FALSE(e->has("text"));
  }
}

// A silent box: the port's line says what its update waits for, and how
// long it has heard nothing, from the tool's own waiting events.
TEST(PadstationEvents, WaitingEventShowsWhatTheBoxIsAwaitedForAndHowLong) {
  class Recorder final : public padload::StatusOutput {
  public:
    std::string last;

  private:
    Written writeNow(std::string_view line) override {
      last = line.substr(0, line.size() - 1);
      return {line.size()};
    }
    void awaitRoom(uint32_t) override {}
  };
  const struct {
    const char* subject;
    uint32_t waitedMs;
    const char* boxText;
    const char* phase;
  } cases[] = {
      {"box_report", 29500, "", "waiting box_report, 29 s"},
      {"box_text", 329000, "finished!", "waiting \"finished!\", 329 s"},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_unique<Recorder>();
    Recorder& seen = *recorder;
    padload::addStatusOutput(std::move(recorder));
    padload::statusWaiting(c.subject, c.waitedMs, c.boxText, "padload: /dev/ttyUSB0: waiting for ...\n");
    const std::string line = seen.last;
    padload::closeStatusEvents();
    const auto e = EventFields::parse(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->event(), "waiting");
    EXPECT_EQ(waitingPhase(*e), c.phase);
  }
}

TEST(PadstationEvents, RefusesWhatIsNoFlatObject) {
  for (const char* line : {"", "not json", "{\"event\":\"end\"", "{\"event\":\"end\",}", "{\"a\":\"unterminated}",
                           "{\"event\":\"end\"} trailing", "[1,2]"})
    EXPECT_FALSE(EventFields::parse(line)) << line;
  EXPECT_TRUE(EventFields::parse("{}"));
}

TEST(PadstationCsv, QuotesOnlyWhatNeedsIt) {
  const struct {
    std::string text, field;
  } cases[] = {
      {"24.2", "24.2"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"13: WaitFor error, 995", "\"13: WaitFor error, 995\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csvField(c.text), c.field);
}

}  // namespace
}  // namespace padstation
