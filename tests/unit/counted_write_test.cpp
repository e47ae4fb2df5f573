// Writes count the bytes that left on the line, not the bytes the device's
// buffer took: the write rule on the fake line's modelled output queue (CTS
// holding bytes back, a line that carries a tenth of its baud rate in bytes
// per second), and the bounded drain before a speed change or a close.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "fake_port.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/line_output.h"
#include "serial/timed_io.h"

namespace padload::test {
namespace {

constexpr WriteTimeouts kLimited{1, 10};
constexpr WriteTimeouts kUnlimited{0, 0};

std::vector<uint8_t> numbered(size_t size) {
  std::vector<uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  return bytes;
}

class CountedWrite : public ::testing::Test {
protected:
  CountedWrite() : line(std::make_shared<FakeLine>(clock)), port(line) {}

  bool write(const std::vector<uint8_t>& bytes, size_t& sent) { return port.write(bytes.data(), bytes.size(), sent); }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line;
  FakePort port;
};

TEST_F(CountedWrite, KeywordHeldByCtsTimesOutWithNothingSentAndIsNotSentTwice) {
  line->timeouts = kLimited;
  line->ctsLowUntil = clock.nowMs() + 100;
  const std::string keyword = " halvcom";
  const uint32_t start = clock.nowMs();

  size_t sent = 99;
  EXPECT_FALSE(port.write(reinterpret_cast<const uint8_t*>(keyword.data()), keyword.size(), sent));
  EXPECT_EQ(lastError(), kErrorCounterTimeout);
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(clock.nowMs() - start, 8u + 10u);
  EXPECT_EQ(line->writtenText(), "");

  // The held copy was dropped: once CTS rises only the caller's resend goes out.
  clock.advanceTo(line->ctsLowUntil);
  ASSERT_TRUE(port.write(reinterpret_cast<const uint8_t*>(keyword.data()), keyword.size(), sent));
  EXPECT_EQ(sent, keyword.size());
  EXPECT_EQ(line->writtenText(), keyword);
}

// 9600 baud carries 960 bytes a second, slower than the rule's 1 ms a byte:
// a long write is cut short, reports what left, and the resends complete
// the data without a byte lost or doubled.
TEST_F(CountedWrite, SlowLineCutsALongWriteShortAndTheResendsCompleteIt) {
  line->pacedAtLineRate = true;
  line->settings.baudRate = 9600;
  line->timeouts = kLimited;
  const std::vector<uint8_t> bytes = numbered(1000);
  const uint32_t start = clock.nowMs();

  size_t sent = 0;
  EXPECT_FALSE(write(bytes, sent));
  EXPECT_EQ(lastError(), kErrorCounterTimeout);
  EXPECT_EQ(clock.nowMs() - start, 1010u);
  EXPECT_EQ(sent, 1010u * 9600 / 10000);
  EXPECT_EQ(line->written.size(), sent);

  line->written.clear();
  EXPECT_EQ(WriteTimed(port, bytes.data(), bytes.size(), 0), 1);
  EXPECT_EQ(line->written, bytes);
}

TEST_F(CountedWrite, UnlimitedWriteLastsUntilTheLastByteLeft) {
  line->pacedAtLineRate = true;
  line->settings.baudRate = 115200;
  line->timeouts = kUnlimited;
  const std::vector<uint8_t> bytes = numbered(1152);  // 100 ms on the line
  const uint32_t start = clock.nowMs();

  size_t sent = 0;
  ASSERT_TRUE(write(bytes, sent)) << lastError();
  EXPECT_EQ(sent, bytes.size());
  EXPECT_EQ(line->written, bytes);
  EXPECT_GE(clock.nowMs() - start, 100u);
  EXPECT_LE(clock.nowMs() - start, 110u);
}

TEST_F(CountedWrite, UnlimitedWriteWaitsOutCtsAndAHangUpEndsTheWait) {
  line->timeouts = kUnlimited;
  line->ctsLowUntil = clock.nowMs() + 5000;
  size_t sent = 0;
  ASSERT_TRUE(write(numbered(8), sent));
  EXPECT_GE(clock.nowMs(), line->ctsLowUntil);
  EXPECT_EQ(sent, 8u);

  line->ctsLowUntil = clock.nowMs() + 60000;
  const uint32_t hangUp = clock.nowMs() + 700;
  line->hangUpAt(hangUp);
  EXPECT_FALSE(write(numbered(8), sent));
  EXPECT_EQ(lastError(), kErrorOperationAborted);
  EXPECT_EQ(clock.nowMs(), hangUp);
}

TEST_F(CountedWrite, AfterAHangUpWritesAndReadsFailAsAborted) {
  line->hangUpAt(clock.nowMs());
  for (const WriteTimeouts& timeouts : {kLimited, kUnlimited}) {
    line->timeouts = timeouts;
    size_t sent = 0;
    setLastError(0);
    EXPECT_FALSE(write(numbered(4), sent));
    EXPECT_EQ(lastError(), kErrorOperationAborted);
  }
  EXPECT_TRUE(port.waitReadable(SerialPort::kWaitForever));
  uint8_t byte = 0;
  EXPECT_EQ(port.read(&byte, 1), -1);
  EXPECT_EQ(lastError(), kErrorOperationAborted);
}

// A device whose queue empties at `bytesPerMs`, or never (0).
class ScriptedQueue final : public LineOutput {
public:
  ScriptedQueue(long queued, long bytesPerMs) : queued_(queued), bytesPerMs_(bytesPerMs) {}
  long offer(const uint8_t*, size_t, uint32_t&) override { return 0; }
  bool awaitRoom(uint32_t, uint32_t&) override { return true; }
  long queued(uint32_t&) override { return queued_; }
  bool pause(uint32_t ms, uint32_t&) override {
    now_ += ms;
    ++pauses;
    queued_ = std::max(0L, queued_ - bytesPerMs_ * static_cast<long>(ms));
    return true;
  }
  void dropQueued() override {
    dropped = queued_;
    queued_ = 0;
  }
  uint32_t nowMs() override { return now_; }
  uint32_t baudRate() override { return 115200; }

  long dropped = 0;
  int pauses = 0;

private:
  long queued_;
  long bytesPerMs_;
  uint32_t now_ = 0;
};

TEST(DrainOrDrop, WaitsForAMovingQueueAndDropsAStuckOneAtTheLimit) {
  ScriptedQueue moving(1000, 11);
  drainOrDrop(moving, 2000);
  EXPECT_LT(moving.nowMs(), 2000u);
  EXPECT_EQ(moving.dropped, 0);

  ScriptedQueue stuck(1000, 0);
  drainOrDrop(stuck, 2000);
  EXPECT_EQ(stuck.nowMs(), 2000u);
  EXPECT_EQ(stuck.dropped, 1000);
  // Looked at less and less often, not every millisecond.
  EXPECT_LT(stuck.pauses, 60);
}

// A UART at 9600 bit/s: the driver's queue (what TIOCOUTQ or cbOutQue
// count) feeds a transmit FIFO that no count shows, from which about one
// byte a millisecond leaves on the line.
class UartLine final : public LineOutput {
public:
  explicit UartLine(size_t bytes) : queue_(bytes) { refill(); }
  long offer(const uint8_t*, size_t, uint32_t&) override { return 0; }
  bool awaitRoom(uint32_t, uint32_t&) override { return true; }
  long queued(uint32_t&) override { return static_cast<long>(queue_); }
  bool pause(uint32_t ms, uint32_t&) override {
    for (; ms > 0; --ms) {
      ++now_;
      if (fifo > 0) {
        --fifo;
        ++onLine;
      }
      refill();
    }
    return true;
  }
  void dropQueued() override { queue_ = 0; }
  uint32_t nowMs() override { return now_; }
  uint32_t baudRate() override { return 9600; }
  uint32_t unseenBytes() override { return kTransmitFifoBytes; }

  size_t fifo = 0, onLine = 0;

private:
  void refill() {
    const size_t moved = std::min(queue_, kTransmitFifoBytes - fifo);
    queue_ -= moved;
    fifo += moved;
  }
  size_t queue_;
  uint32_t now_ = 0;
};

// Before the speed or parity changes and before the settings found at open
// return, the last bytes have left the FIFO too, not only the counted
// queue: StopBox's single "1" as well as the end of a long write.
TEST(DrainOrDrop, LetsTheFifoEmptyAtTheLineSpeedAfterTheQueue) {
  for (const size_t bytes : {size_t{1}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(bytes);
    UartLine uart(bytes);
    drainOrDrop(uart, 2000);
    EXPECT_EQ(uart.onLine, bytes);
    EXPECT_EQ(uart.fifo, 0u);
    EXPECT_LT(uart.nowMs(), bytes + 100);
  }
}

// A USB adapter behind an overlapped-write driver: the driver moves bytes
// from the pending request into the adapter's buffer (kFifo bytes), which
// puts one byte a millisecond on the line; the request completes when the
// driver has taken all of it, long before the last of them left.
class AdapterLine final : public LineOutput {
public:
  static constexpr size_t kFifo = 64;

  long offer(const uint8_t* bytes, size_t size, uint32_t&) override {
    if (request_ == nullptr) {
      request_ = bytes;
      requestSize_ = size;
      took_ = 0;
      refill();
    }
    EXPECT_EQ(bytes, request_) << "offered again from elsewhere while the driver takes bytes";
    if (took_ < requestSize_) return 0;
    request_ = nullptr;
    return static_cast<long>(took_);
  }
  bool awaitRoom(uint32_t ms, uint32_t&) override {
    while (ms-- > 0 && took_ < requestSize_) tick();
    return true;
  }
  long queued(uint32_t&) override { return static_cast<long>(fifo.size()); }
  bool pause(uint32_t ms, uint32_t&) override {
    while (ms-- > 0) tick();
    return true;
  }
  size_t endHandOver() override {
    if (request_ == nullptr) return 0;
    request_ = nullptr;
    return took_;
  }
  void dropQueued() override { fifo.clear(); }
  uint32_t nowMs() override { return now_; }
  uint32_t baudRate() override { return 9600; }

  std::vector<uint8_t> fifo, onLine;

private:
  void refill() {
    while (request_ != nullptr && took_ < requestSize_ && fifo.size() < kFifo) fifo.push_back(request_[took_++]);
  }
  void tick() {
    ++now_;
    if (!fifo.empty()) {
      onLine.push_back(fifo.front());
      fifo.erase(fifo.begin());
    }
    refill();
  }

  const uint8_t* request_ = nullptr;
  size_t requestSize_ = 0;
  size_t took_ = 0;
  uint32_t now_ = 0;
};

// Cut short while the driver is still taking bytes, and at the end with
// every byte taken but the adapter's buffer full: either way the count is
// what reached the line, and the resends of the rest leave no gap.
TEST(CountedWriteOnAnAdapter, ACutShortWriteCountsWhatLeftAndNeverDropsCountedBytes) {
  const struct {
    size_t size;
    WriteTimeouts timeouts;
  } cases[] = {
      {1000, {0, 100}},  // 100 ms: the request is still pending
      {100, {0, 60}},    // all taken after 36 ms, 40 bytes still in the adapter at 60 ms
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    AdapterLine line;
    const std::vector<uint8_t> bytes = numbered(c.size);
    size_t sent = 0;
    EXPECT_FALSE(writeCounted(line, bytes.data(), bytes.size(), c.timeouts, sent));
    EXPECT_EQ(lastError(), kErrorCounterTimeout);
    EXPECT_EQ(sent, line.onLine.size());
    EXPECT_TRUE(line.fifo.empty());

    size_t offset = sent;
    while (offset < bytes.size()) {
      EXPECT_TRUE(writeCounted(line, bytes.data() + offset, bytes.size() - offset, kUnlimited, sent)) << lastError();
      offset += sent;
    }
    EXPECT_EQ(line.onLine, bytes);
  }
}

}  // namespace
}  // namespace padload::test
