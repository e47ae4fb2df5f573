// A box that stops taking bytes in the middle of a transfer, on a line that
// hides what it holds (a pseudo-terminal, a paced box): the operator and
// whoever watches the run hear of it 30 s after the box last took or said
// anything, whatever the write time-outs, and the progress they hear never
// runs ahead of what the box took by more than the line's buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/run_watch.h"
#include "console_capture.h"
#include "fake_port.h"
#include "loader/packet_framing.h"
#include "procedures/block_transfer.h"
#include "procedures/compressed_transfer.h"

namespace padload::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(size_t size) {
  std::mt19937 random(11);
  Bytes b(size);
  for (uint8_t& x : b) x = static_cast<uint8_t>(random());
  return b;
}

// What the run's watcher heard, with the virtual time of each notice.
class Heard final : public RunWatcher {
public:
  explicit Heard(VirtualClock& clock) : clock_(clock) { setRunWatcher(this); }
  ~Heard() override { setRunWatcher(nullptr); }
  void failureMessage(int, std::string_view) override {}
  void explanation(std::string_view) override {}
  void boxWords(std::string_view) override {}
  void waiting(std::string_view subject, uint32_t waitedMs, std::string_view, std::string_view) override {
    notices.push_back({std::string(subject), waitedMs, clock_.nowMs()});
  }
  void progress(uint64_t done, uint64_t) override { mostProgress = std::max(mostProgress, done); }

  struct Notice {
    std::string subject;
    uint32_t waitedMs;
    uint32_t atMs;
  };
  std::vector<Notice> notices;
  uint64_t mostProgress = 0;

private:
  VirtualClock& clock_;
};

constexpr uint64_t kBoxTakes = 20000;

// The menu bootloaders' streams on a paced line with the write time-out
// (n + 10 ms a write): the box falls silent after 20,000 bytes, the line's
// buffer takes what fits, and the writes after it are cut short every ten
// seconds. The stream ends at its own limit; before, the notice came
// exactly 30 s after the box took its last byte.
TEST(BoxFallsSilent, StreamsAnnounceItThirtySecondsAfterItsLastByte) {
  const struct {
    const char* name;
    std::string subject;
    std::function<int(SerialPort&, const Bytes&)> send;
  } cases[] = {
      {"block stream", "line_takes_bytes",
       [](SerialPort& port, const Bytes& image) { return SendFileInBlocks(port, image, {.showProgress = true}); }},
      {"compressed stream", "line_takes_bytes",
       [](SerialPort& port, const Bytes& image) {
         return SendCompressedImage(port, image, {.variant = 4, .imageId = 0x40002, .showProgress = true});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    auto line = std::make_shared<FakeLine>(clock);
    line->settings.baudRate = 115200;
    line->pacedAtLineRate = true;
    line->queueHidden = true;
    line->boxTakesAtMost = kBoxTakes;
    line->timeouts = WriteTimeouts{1, 10};
    FakePort port{line};
    ConsoleCapture console;
    Heard heard(clock);
    EXPECT_EQ(c.send(port, randomBytes(200000)), 0);
    ASSERT_EQ(line->written.size(), kBoxTakes);
    const uint32_t lastTakenMs = line->writes.back().atMs;
    ASSERT_EQ(heard.notices.size(), 1u) << console.err;
    EXPECT_EQ(heard.notices[0].subject, c.subject);
    EXPECT_GE(heard.notices[0].waitedMs, 30000u);
    EXPECT_GE(heard.notices[0].atMs - lastTakenMs, 30000u);
    EXPECT_LE(heard.notices[0].atMs - lastTakenMs, 30100u);
    EXPECT_NE(console.err.find("waiting for the box to take the bytes sent to it"), std::string::npos) << console.err;
    // What the buffer took counts, nothing beyond it.
    EXPECT_GE(heard.mostProgress, kBoxTakes / 2);
    EXPECT_LE(heard.mostProgress, kBoxTakes + FakeLine::kOutputCapacity);
  }
}

// The packet loader answers every packet: one that falls silent is
// announced 30 s after its last answer, long before the tries run out.
TEST(BoxFallsSilent, PacketLoaderIsAnnouncedThirtySecondsAfterItsLastAnswer) {
  VirtualClock clock;
  auto line = std::make_shared<FakeLine>(clock);
  line->timeouts = WriteTimeouts{1, 10};
  FakePort port{line};
  ConsoleCapture console;
  Heard heard(clock);
  uint32_t lastAnswerMs = 0;
  line->onWrite = [&, n = 0](FakeLine& l, std::span<const uint8_t>) mutable {
    if (n++ >= 20) return;
    l.sendBytes(Bytes{0x00}, 1);
    lastAnswerMs = l.clock().nowMs() + 1;
  };
  const Bytes image = randomBytes(100 * 253);
  EXPECT_EQ(sendPackets(port, image.data(), static_cast<uint32_t>(image.size())), 1);
  ASSERT_EQ(heard.notices.size(), 1u) << console.err;
  EXPECT_EQ(heard.notices[0].subject, "packet_answer");
  EXPECT_GE(heard.notices[0].atMs - lastAnswerMs, 30000u);
  // At the first look after the time: one packet's try later at most.
  EXPECT_LE(heard.notices[0].atMs - lastAnswerMs, 31100u);
  EXPECT_NE(console.err.find("waiting for the packet loader to answer a packet"), std::string::npos) << console.err;
  EXPECT_EQ(heard.mostProgress, 20u * 253u);
  // It gave up only after the notice.
  EXPECT_GT(clock.nowMs() - heard.notices[0].atMs, 1000u);
}

}  // namespace
}  // namespace padload::test
