#include "serial/xmodem_sender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "messages/messages.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "common/buffers.h"
#include "support/console_capture.h"
#include "support/fake_port.h"
#include "support/virtual_clock.h"
#include "support/xmodem_receiver.h"

namespace padload {
namespace {

using test::ConsoleCapture;
using test::FakeLine;
using test::FakePort;
using test::VirtualClock;
using Receiver = test::XmodemReceiver;

constexpr char kAck = 0x06;
constexpr char kNak = 0x15;
constexpr char kCan = 0x18;
constexpr uint8_t kEot = 0x04;
constexpr int kEotMark = -1;  // stands for the EOT in a list of block numbers

const std::string kBlank = "                              \r";
// The notice a silent box gets (catalogue message 54).
const std::string kNoAnswer = std::string(message(Msg::StillTryingToSend)) + "\n";

// Checks a packet's frame and that it carries `data` (128 bytes).
void expectPacket(const std::vector<uint8_t>& packet, uint8_t number, const uint8_t* data) {
  ASSERT_EQ(packet.size(), 132u);
  EXPECT_EQ(packet[0], 0x01);
  EXPECT_EQ(packet[1], number);
  EXPECT_EQ(packet[2], static_cast<uint8_t>(~number));
  unsigned sum = 0;
  for (int i = 0; i < 128; ++i) sum += data[i];
  EXPECT_EQ(packet[131], static_cast<uint8_t>(sum));
  EXPECT_TRUE(std::equal(packet.begin() + 3, packet.begin() + 131, data)) << "block " << int(number);
}

std::string progress(std::initializer_list<int> percents) {
  std::string text;
  char line[32];
  for (int p : percents) {
    std::snprintf(line, sizeof line, "%3d %% transmitted\r", p);
    text += line;
  }
  return text;
}

class XmodemSenderTest : public ::testing::Test {
protected:
  void SetUp() override {
    rx.attach(*line);
    // The sender never gives up on a silent box; a transfer that got stuck
    // ends with a failed read after an hour of virtual time instead.
    line->hangUpAt(clock.nowMs() + 3600 * 1000);
  }
  // Fills the transfer buffer's first `n` bytes with a pattern that differs
  // from block to block.
  static void fillTransferBuffer(size_t n) {
    for (size_t i = 0; i < n; ++i) transferBuffer()[i] = static_cast<uint8_t>(i * 7 + i / 128);
  }

  VirtualClock clock;
  std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>(clock);
  FakePort port{line};
  ConsoleCapture console;
  Receiver rx;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 5);
  return bytes;
}

TEST_F(XmodemSenderTest, SendsFilesBlockByBlockWithProgressAndOneEot) {
  struct Case {
    size_t size;
    std::string progress;
  };
  const Case cases[] = {
      {300, progress({33, 66, 100})},
      {128, progress({100})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    line->written.clear();
    rx.packets.clear();
    console.out.clear();
    const std::vector<uint8_t> data = pattern(c.size);
    line->send(std::string(1, kNak));

    EXPECT_EQ(XmodemSendImage(port, data), 0);

    const size_t blocks = (c.size + 127) / 128;
    ASSERT_EQ(rx.packets.size(), blocks + 1);
    // A short last block is the file's tail, filled up with zeros.
    std::vector<uint8_t> padded = data;
    padded.resize(blocks * 128, 0);
    for (size_t b = 0; b < blocks; ++b) expectPacket(rx.packets[b], static_cast<uint8_t>(b + 1), &padded[b * 128]);
    EXPECT_EQ(rx.packets.back(), std::vector<uint8_t>{kEot});
    EXPECT_EQ(line->written.size(), blocks * 132 + 1);
    EXPECT_EQ(console.out, c.progress + kBlank);
    EXPECT_EQ(console.err, "");
  }
}

TEST_F(XmodemSenderTest, AnEmptyImageSendsNothing) {
  line->send(std::string(1, kNak));
  EXPECT_EQ(XmodemSendImage(port, {}), 1);
  EXPECT_EQ(console.err, "Cannot send an empty image by X modem\n");
  EXPECT_TRUE(line->written.empty());
  EXPECT_EQ(console.out, "");  // no blanking line before the exchange began
}

TEST_F(XmodemSenderTest, ReceiverBytesDriveTheBlocks) {
  struct Case {
    const char* name;
    std::string first;                  // what the receiver sends before any packet
    std::vector<Receiver::Answer> script;  // its answers to the packets
    std::vector<int> blocks;            // block numbers sent, in order
    std::string progress;
  };
  const std::string nak(1, kNak), ack(1, kAck), can(1, kCan);
  const Case cases[] = {
      {"nak nak ack", nak, {{nak}}, {1, 1, 2, 3, kEotMark}, progress({33, 66, 100})},
      {"can resends", nak, {{can}, {can}}, {1, 1, 1, 2, 3, kEotMark}, progress({33, 66, 100})},
      {"can then noise resends once", nak, {{can + "x"}}, {1, 1, 2, 3, kEotMark}, progress({33, 66, 100})},
      // The byte behind a single CAN is the receiver's next answer.
      {"can then nak: two requests", nak, {{can + nak}, {""}}, {1, 1, 1, 2, 3, kEotMark}, progress({33, 66, 100})},
      {"can then ack", nak, {{can + ack}, {""}}, {1, 1, 2, 3, kEotMark}, progress({33, 66, 100})},
      {"C and noise ignored", "C" + nak, {{"Cx" + ack}}, {1, 2, 3, kEotMark}, progress({33, 66, 100})},
      // Nothing was sent that an ACK could acknowledge: block 1 still goes first.
      {"ack before the first nak is noise", ack + "C" + ack + nak, {}, {1, 2, 3, kEotMark}, progress({33, 66, 100})},
  };
  fillTransferBuffer(384);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rx.packets.clear();
    rx.script = c.script;
    console.out.clear();
    line->send(c.first);

    EXPECT_EQ(XmodemSendBuffer(port, 384), 0);

    EXPECT_EQ(rx.blockNumbers(), c.blocks);
    for (const auto& p : rx.packets)
      if (p.size() > 1) expectPacket(p, p[1], transferBuffer() + (p[1] - 1) * 128);
    EXPECT_EQ(console.out, c.progress + kBlank);
    EXPECT_EQ(line->pendingNow(), 0u);
  }
}

TEST_F(XmodemSenderTest, ShortBufferSendsWholeLastBlock) {
  fillTransferBuffer(512);
  line->send(std::string(1, kNak));

  EXPECT_EQ(XmodemSendBuffer(port, 400), 0);

  ASSERT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2, 3, 4, kEotMark}));
  expectPacket(rx.packets[3], 4, transferBuffer() + 384);  // bytes 384..511
  EXPECT_EQ(console.out, progress({25, 50, 75, 100}) + kBlank);
}

TEST_F(XmodemSenderTest, BlockNumbersWrapOnLongTransfers) {
  constexpr size_t kBlocks = 300;
  fillTransferBuffer(kBlocks * 128);
  line->send(std::string(1, kNak));

  EXPECT_EQ(XmodemSendBuffer(port, kBlocks * 128), 0);

  ASSERT_EQ(rx.packets.size(), kBlocks + 1);
  for (size_t b = 0; b < kBlocks; ++b)
    expectPacket(rx.packets[b], static_cast<uint8_t>(b + 1), transferBuffer() + b * 128);
  EXPECT_EQ(rx.packets[254][1], 255);
  EXPECT_EQ(rx.packets[255][1], 0);
  EXPECT_EQ(rx.packets[256][1], 1);
  EXPECT_EQ(rx.packets.back(), std::vector<uint8_t>{kEot});
  EXPECT_TRUE(console.out.ends_with(progress({100}) + kBlank));
}

TEST_F(XmodemSenderTest, BufferLengthOutsideTheBufferFailsAtOnce) {
  for (uint32_t length : {uint32_t{0}, static_cast<uint32_t>(kTransferBufferSize + 1)}) {
    SCOPED_TRACE(length);
    console.err.clear();
    line->send(std::string(1, kNak));
    EXPECT_EQ(XmodemSendBuffer(port, length), 1);
    EXPECT_NE(console.err, "");
    EXPECT_TRUE(line->written.empty());
    EXPECT_EQ(line->reads, 0);
    EXPECT_EQ(console.out, "");
  }
}

TEST_F(XmodemSenderTest, SilenceAddsUpOverTheTransferAndDoesNotEndIt) {
  // Six seconds before the first NAK and six more before the ACK: neither
  // wait alone reaches the notice, together they do.
  const uint32_t part = kXmodemSilenceNoticeMs * 3 / 5;
  fillTransferBuffer(128);
  line->send(std::string(1, kNak), part);
  rx.script = {{std::string(1, kAck), part}};

  EXPECT_EQ(XmodemSendBuffer(port, 128), 0);

  EXPECT_EQ(rx.blockNumbers(), (std::vector<int>{1, kEotMark}));
  EXPECT_EQ(console.out, kNoAnswer + progress({100}) + kBlank);
}

TEST_F(XmodemSenderTest, SilentReceiverIsRemindedUntilTheLineHangsUp) {
  fillTransferBuffer(128);
  line->hangUpAt(clock.nowMs() + kXmodemSilenceNoticeMs * 5 / 2);

  EXPECT_EQ(XmodemSendBuffer(port, 128), 1);

  EXPECT_TRUE(line->written.empty());
  EXPECT_EQ(console.out, kNoAnswer + kNoAnswer + kBlank);
  // After 20 s of silence the operator also hears what the tool waits for.
  EXPECT_EQ(console.err,
            "padload: /dev/fake: waiting for the box to answer the XMODEM block, nothing for 20 s; the box may be "
            "switched off, the cable loose or on another port; Ctrl-C ends the run and restores the port\n"
            "Error during read from COM1\npadload: /dev/fake: the line was hung up (device removed?)\n");
}

// The notice of what the tool waits for comes 20 s after the box's last
// byte, whatever silence the transfer had before: six seconds before the
// first NAK count towards the ten-second reminders, not towards the 20 s.
TEST_F(XmodemSenderTest, WaitNoticeComesTwentySecondsAfterTheLastAnswer) {
  fillTransferBuffer(256);
  line->send(std::string(1, kNak), 6000);
  rx.silentFrom = 1;  // ACKs the first block, then says nothing
  const uint32_t lastAnswerAt = clock.nowMs() + 6000;
  line->hangUpAt(lastAnswerAt + 25000);

  EXPECT_EQ(XmodemSendBuffer(port, 256), 1);

  EXPECT_EQ(console.err,
            "padload: /dev/fake: waiting for the box to answer the XMODEM block, nothing for 20 s; the box may be "
            "switched off, the cable loose or on another port; Ctrl-C ends the run and restores the port\n"
            "Error during read from COM1\npadload: /dev/fake: the line was hung up (device removed?)\n");
}

// The time a block needs on the line, and the receiver's usual answer time
// on top, are not silence: a healthy transfer never hears that the box does
// not answer, however long it runs. A receiver that stops answering gets
// the notice after ten seconds and every ten seconds after that.
TEST_F(XmodemSenderTest, OnlySilenceBeyondTheBlockTimeCountsTowardsTheNotice) {
  constexpr size_t kLength = 3 * 1024 * 1024;
  const struct {
    uint32_t baud;
    uint32_t ackDelayMs;  // after the block was written
    size_t length;
  } cases[] = {
      {115200, 12 + 16, kLength},  // 132 bytes take 11.5 ms; an adapter's 16 ms latency
      {9600, 138 + 16, 256 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    console.out.clear();
    rx.packets.clear();
    line->settings.baudRate = c.baud;
    rx.ackDelayMs = c.ackDelayMs;
    fillTransferBuffer(c.length);
    line->send(std::string(1, kNak));
    EXPECT_EQ(XmodemSendBuffer(port, c.length), 0);
    EXPECT_EQ(console.out.find(kNoAnswer), std::string::npos);
    EXPECT_EQ(rx.packets.size(), c.length / 128 + 1);
  }

  console.out.clear();
  rx.packets.clear();
  rx.silentFrom = 100;
  line->settings.baudRate = 115200;
  line->send(std::string(1, kNak));
  const uint32_t lastAnswerAt = clock.nowMs() + 100 * (12 + 16);
  line->hangUpAt(lastAnswerAt + kXmodemSilenceNoticeMs * 5 / 2);
  EXPECT_EQ(XmodemSendBuffer(port, kLength), 1);
  EXPECT_EQ(rx.packets.size(), 101u);
  const std::string out = console.out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << "two notices in 25 s of silence";
}

// Two CAN bytes in a row are the receiver giving up: nothing more goes
// out, not even the packet the first CAN would have asked for again.
TEST_F(XmodemSenderTest, TwoCansInARowCancelTheTransfer) {
  const std::string can(1, kCan);
  fillTransferBuffer(384);
  line->send(std::string(1, kNak));
  rx.script = {{std::string(1, kAck)}, {can + can + "Download failed!"}};

  EXPECT_EQ(XmodemSendBuffer(port, 384), 1);

  EXPECT_EQ(lastError(), ERR_BOX_CANCELLED);
  EXPECT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(console.err, "padload: /dev/fake: the box cancelled the transfer (blocks acknowledged: 1)\n");
  EXPECT_EQ(console.out, progress({33}) + kBlank);
  // The box's words after the cancel are left on the line for the caller.
  uint8_t rest[32] = {};
  EXPECT_EQ(port.read(rest, sizeof rest), 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), 16), "Download failed!");
}

TEST_F(XmodemSenderTest, FailedWriteEndsTheTransfer) {
  for (uint32_t code : {kErrorCounterTimeout, uint32_t{EIO}}) {
    SCOPED_TRACE(code);
    console.out.clear();
    console.err.clear();
    fillTransferBuffer(256);
    line->send(std::string(1, kNak));
    line->failNextWrite(code);
    EXPECT_EQ(XmodemSendBuffer(port, 256), 1);
    EXPECT_EQ(console.err, "Error during write to COM\n" + (code == EIO ? "padload: /dev/fake: " + systemErrorText(EIO) + "\n"
                                                                  : "padload: /dev/fake: the line did not take the bytes in time\n"));
    EXPECT_EQ(console.out, kBlank);
  }
}

// A port whose writes take at most a few bytes per call, as a slow line
// with a write time-out may.
class TricklePort final : public SerialPort {
public:
  explicit TricklePort(SerialPort& inner) : inner_(inner) {}
  const std::string& path() const override { return inner_.path(); }
  bool getSettings(LineSettings& out) override { return inner_.getSettings(out); }
  bool applySettings(const LineSettings& s) override { return inner_.applySettings(s); }
  bool getWriteTimeouts(WriteTimeouts& out) override { return inner_.getWriteTimeouts(out); }
  bool setWriteTimeouts(const WriteTimeouts& t) override { return inner_.setWriteTimeouts(t); }
  long read(uint8_t* buffer, size_t size) override { return inner_.read(buffer, size); }
  bool write(const uint8_t* bytes, size_t size, size_t& written) override {
    return inner_.write(bytes, std::min<size_t>(size, 50), written);
  }
  bool waitReadable(uint32_t timeoutMs) override { return inner_.waitReadable(timeoutMs); }
  void clearErrors() override { inner_.clearErrors(); }
  void close() override { inner_.close(); }
  bool isOpen() const override { return inner_.isOpen(); }

private:
  SerialPort& inner_;
};

TEST_F(XmodemSenderTest, PartialWritesAreCompleted) {
  fillTransferBuffer(256);
  line->send(std::string(1, kNak));
  TricklePort trickle(port);

  EXPECT_EQ(XmodemSendBuffer(trickle, 256), 0);

  ASSERT_EQ(rx.blockNumbers(), (std::vector<int>{1, 2, kEotMark}));
  expectPacket(rx.packets[1], 2, transferBuffer() + 128);
}

TEST(TransferPercentage, WholePercentWithoutOverflowOnLargeFiles) {
  struct Case {
    uint64_t acks, blocks;
    uint32_t percent;
  };
  const Case cases[] = {
      {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {0, 5, 0},
      // 42 MB and more: acks * 13200 no longer fits in 32 bits.
      {330000, 660000, 50}, {400000, 400000, 100}, {40000000, 40000000, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(transferPercentage(c.acks, c.blocks), c.percent) << c.acks << "/" << c.blocks;
}

}  // namespace
}  // namespace padload
