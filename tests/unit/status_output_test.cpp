// Event lines for a reader that may stop reading: the bounded queue's
// choice of what to drop, and a destination that never makes the run wait.

#include "platform/files/status_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "held_file.h"
#include "virtual_clock.h"

namespace padload::test {
namespace {

// A one-line event of `name` padded to `size` bytes, newline included.
std::string line(const std::string& name, size_t size = 40) {
  std::string l = "{\"event\":\"" + name + "\"}";
  l.insert(l.size() - 1, size - l.size() - 1, ' ');
  return l + "\n";
}

std::vector<std::string> drain(StatusQueue& q) {
  std::vector<std::string> out;
  std::string l;
  while (q.pop(l)) out.push_back(l);
  return out;
}

std::string dropped(const std::string& name, int count, size_t size = 40) {
  std::string l = line(name, size);
  l.insert(l.rfind('}'), ",\"dropped\":" + std::to_string(count));
  return l;
}

// Room for three lines. Progress makes room first (the oldest first), then
// the steps; the box's result and the run's end go only when nothing
// lighter is left, and then the new one is dropped. The next line that goes
// out says how many were dropped just before it.
TEST(StatusQueue, DropsProgressFirstAndTheNextLineCountsTheDropped) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, EventWeight>> pushed;
    std::vector<std::string> out;
    uint64_t droppedTotal;
  } cases[] = {
      {"a result pushes out the oldest progress",
       {{"p1", EventWeight::Progress}, {"s1", EventWeight::Step}, {"p2", EventWeight::Progress},
        {"r1", EventWeight::Outcome}},
       {dropped("s1", 1), line("p2"), line("r1")}, 1},
      {"newer progress replaces older progress",
       {{"s1", EventWeight::Step}, {"p1", EventWeight::Progress}, {"p2", EventWeight::Progress},
        {"p3", EventWeight::Progress}, {"p4", EventWeight::Progress}},
       {line("s1"), dropped("p3", 2), line("p4")}, 2},
      {"progress is dropped when only heavier lines are queued",
       {{"s1", EventWeight::Step}, {"s2", EventWeight::Step}, {"r1", EventWeight::Outcome},
        {"p1", EventWeight::Progress}, {"e1", EventWeight::Outcome}},
       {dropped("s2", 1), line("r1"), dropped("e1", 1)}, 2},
      {"results are dropped only when nothing lighter is left, never blocking",
       {{"r1", EventWeight::Outcome}, {"r2", EventWeight::Outcome}, {"r3", EventWeight::Outcome},
        {"r4", EventWeight::Outcome}, {"e1", EventWeight::Outcome}, {"p1", EventWeight::Progress}},
       {line("r1"), line("r2"), line("r3")}, 3},
  };
  for (const auto& c : cases) {
    StatusQueue q(3 * 40);
    for (const auto& [name, weight] : c.pushed) q.push(line(name), weight);
    EXPECT_EQ(drain(q), c.out) << c.name;
    EXPECT_EQ(q.dropped(), c.droppedTotal) << c.name;
    // What was dropped after the last queued line rides on the next one.
    if (c.droppedTotal == 3) {
      q.push(line("e2"), EventWeight::Outcome);
      EXPECT_EQ(drain(q), std::vector<std::string>{dropped("e2", 3)}) << c.name;
    }
  }
}

// A reader at the other end of a pipe of `room_` bytes that reads only
// when the test says so.
class SlowReader final : public StatusOutput {
public:
  explicit SlowReader(size_t room, size_t queueBytes = 1024) : StatusOutput(queueBytes), room_(room) {}
  void read() {
    received += buffered_;
    buffered_.clear();
  }
  std::string received;
  int waits = 0;

private:
  Written writeNow(std::string_view rest) override {
    const size_t n = std::min(rest.size(), room_ - buffered_.size());
    buffered_.append(rest.substr(0, n));
    return {n};
  }
  void awaitRoom(uint32_t ms) override {
    ++waits;
    sleepMs(ms);
  }
  size_t room_;
  std::string buffered_;
};

// The reader stops: every line is handed over without a wait, and what the
// pipe cannot take waits its turn; once it reads again, the lines come
// whole and in order, the one cut by the full pipe first.
TEST(StatusOutputReader, StoppedReaderNeverMakesTheRunWaitAndGetsWholeLinesLater) {
  VirtualClock clock;
  SlowReader out(50);
  for (const char* name : {"a", "b", "c", "d"}) out.send(line(name), EventWeight::Step);
  EXPECT_EQ(out.waits, 0);
  EXPECT_TRUE(out.pending());
  out.read();
  EXPECT_EQ(out.received, line("a") + line("b").substr(0, 10));
  while (out.pending()) {
    out.flush();
    out.read();
  }
  EXPECT_EQ(out.received, line("a") + line("b") + line("c") + line("d"));
  EXPECT_FALSE(out.pending());
  EXPECT_EQ(out.lost(), 0u);
}

// At the run's end a reader that never reads gets the time it is given and
// no more; the lines left and those dropped are counted as lost.
TEST(StatusOutputReader, FinishGivesUpAfterItsTimeAndCountsTheLost) {
  VirtualClock clock;
  SlowReader out(50, 2 * 40);
  for (const char* name : {"p1", "p2", "p3", "p4"}) out.send(line(name), EventWeight::Progress);
  out.send(line("end"), EventWeight::Outcome);
  const uint32_t start = clock.nowMs();
  out.finish(500);
  EXPECT_EQ(clock.nowMs() - start, 500u);
  // p1 whole and p2 cut in the pipe; of p3, p4 and the end, p3 made room.
  EXPECT_EQ(out.lost(), 4u);
}

// A file whose writes hang (a network file system that stopped answering):
// its writer thread waits, the run never does. While the writer is stuck,
// lines wait in the bounded queue, progress dropped first; once the file
// answers again the lines come in order, and the first after the dropped
// ones says how many were dropped.
TEST(StatusFileWriter, AHungFileNeverHoldsTheRunAndDropsProgressFirst) {
  auto file = std::make_shared<HeldFileState>();
  file->hold(true);
  auto out = startStatusFileWriter(std::make_unique<HeldFile>(file), kNoNativeHandle, 4 * 40);
  ASSERT_TRUE(out);
  out->send(line("start"), EventWeight::Step);
  file->awaitWritesBegun(1);  // the writer is stuck in its write now
  // The hand-over takes whole lines up to its bound; then the queue fills
  // and progress makes room. None of this waits for the file.
  std::vector<std::string> sent;
  for (int i = 0; i < 200; ++i) {
    sent.push_back(line("p" + std::to_string(i)));
    out->send(sent.back(), EventWeight::Progress);
  }
  out->send(line("result"), EventWeight::Outcome);
  EXPECT_TRUE(out->pending());
  file->hold(false);
  out->finish(60000);
  EXPECT_FALSE(out->pending());
  EXPECT_FALSE(out->failed());
  const std::string text = file->contents();
  EXPECT_TRUE(text.starts_with(line("start"))) << text;
  // Every line arrived whole, in the order sent; those missing were
  // progress lines, counted by the next line that arrived.
  size_t at = line("start").size();
  uint64_t droppedSeen = 0;
  size_t nextSent = 0;
  bool sawResult = false;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string got = text.substr(at, end + 1 - at);
    at = end + 1;
    if (const size_t d = got.find(",\"dropped\":"); d != std::string::npos) {
      const size_t brace = got.rfind('}');
      const uint64_t n = std::stoull(got.substr(d + 11, brace - d - 11));
      droppedSeen += n;
      nextSent += n;
      got.erase(d, brace - d);
    }
    if (got == line("result")) {
      sawResult = true;
      break;
    }
    ASSERT_LT(nextSent, sent.size());
    EXPECT_EQ(got, sent[nextSent]);
    ++nextSent;
  }
  EXPECT_TRUE(sawResult) << text;
  EXPECT_EQ(nextSent, sent.size());
  EXPECT_EQ(at, text.size());
  EXPECT_GT(droppedSeen, 0u);
  EXPECT_EQ(out->lost(), droppedSeen);
}

// A file that refuses a write the writer made after the line had left the
// run's hands (a full disk) is named as failed, and the lines it never got
// are counted as lost.
TEST(StatusFileWriter, ARefusalMetByTheWriterIsReportedLater) {
  auto file = std::make_shared<HeldFileState>();
  file->refuse = true;
  auto out = startStatusFileWriter(std::make_unique<HeldFile>(file), kNoNativeHandle);
  ASSERT_TRUE(out);
  out->send(line("start"), EventWeight::Step);
  out->finish(60000);
  EXPECT_TRUE(out->failed());
  EXPECT_EQ(out->failureCode(), 28u);
  EXPECT_EQ(out->lost(), 1u);
}

}  // namespace
}  // namespace padload::test
