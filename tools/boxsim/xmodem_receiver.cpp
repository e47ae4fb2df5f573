#include "xmodem_receiver.h"

#include <algorithm>
#include <cstdio>

namespace boxsim {

namespace {

// Takes the line's bytes one at a time while reading them in chunks, and
// knows when each byte had come down the line and when boxsim saw it.
class ByteReader {
public:
  explicit ByteReader(Line& line) : line_(line) {}

  // `want`: how many bytes the box expects to follow, so that a block the
  // tool has sent is taken in one read.
  LineEvent next(uint8_t& byte, Micros deadline, size_t want = 1) {
    if (pos_ == len_) {
      size_t got = 0;
      LineEvent event = line_.read(buffer_, sizeof buffer_, got, deadline, want);
      if (event != LineEvent::Data) return event;
      pos_ = 0;
      len_ = got;
      seen_ = line_.lastReadSeen();
      firstDue_ = line_.lastReadFirstDue();
    }
    lastDue_ = firstDue_ + line_.byteTime(double(pos_));
    byte = buffer_[pos_++];
    return LineEvent::Data;
  }

  // Drops everything until the line has been quiet for `quiet`, so that a
  // NAK is not answered by the rest of a broken block.
  LineEvent purge(Micros quiet) {
    pos_ = len_ = 0;
    for (;;) {
      size_t got = 0;
      LineEvent event = line_.read(buffer_, sizeof buffer_, got, nowMicros() + quiet);
      if (event == LineEvent::Timeout) return LineEvent::Data;
      if (event != LineEvent::Data) return event;
    }
  }

  // For the byte last returned: when it had fully come down the line, and
  // when boxsim took its chunk from the kernel.
  Micros lastDue() const { return lastDue_; }
  Micros seen() const { return seen_; }

private:
  Line& line_;
  uint8_t buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  Micros seen_ = 0;
  Micros firstDue_ = 0;
  Micros lastDue_ = 0;
};

uint8_t blockSum(const uint8_t* data) {
  uint8_t sum = 0;
  for (size_t i = 0; i < kBlockDataSize; ++i) sum = uint8_t(sum + data[i]);
  return sum;
}

bool blockIsSound(const uint8_t* block) {
  if (uint8_t(block[1] + block[2]) != 0xff) return false;
  return blockSum(block + 3) == block[3 + kBlockDataSize];
}

Micros median(std::vector<Micros> values) {
  if (values.empty()) return 0;
  auto middle = values.begin() + long(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

std::string ms(Micros micros) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", double(micros) / 1000.0);
  return text;
}

}  // namespace

unsigned XmodemTiming::slowCycles() const {
  return unsigned(std::count_if(cycles.begin(), cycles.end(), [this](Micros c) { return c > 2 * expectedCycle; }));
}

std::string XmodemTiming::summary() const {
  const Micros worstCycle = cycles.empty() ? 0 : *std::max_element(cycles.begin(), cycles.end());
  const Micros worstAnswer = toolAnswers.empty() ? 0 : *std::max_element(toolAnswers.begin(), toolAnswers.end());
  char held[32];
  std::snprintf(held, sizeof held, "%.2f %%", blockLineTime > 0 ? 100.0 * double(blockSpans) / double(blockLineTime) : 0.0);
  return std::to_string(cycles.size()) + " cycles, median " + ms(median(cycles)) + " (line " + ms(expectedCycle) +
         "), " + std::to_string(slowCycles()) + " over " + ms(2 * expectedCycle) + " (worst " + ms(worstCycle) +
         "); tool answered in median " + ms(median(toolAnswers)) + " (worst " + ms(worstAnswer) +
         "); blocks took " + held + " of their line time";
}

XmodemResult receiveXmodem(Line& line, const XmodemReceiveOptions& options) {
  XmodemResult result;
  ByteReader in(line);
  const Micros interByteTimeout = millis(1000) + line.byteTime(2);
  const Micros quietAfterError = millis(100) + line.byteTime(2);
  result.timing.expectedCycle = line.byteTime(kBlockSize + 1) + line.replyDelay();

  auto endedBy = [&](LineEvent event) {
    result.end = XmodemEnd::LineEvent;
    result.lineEvent = event;
    return result;
  };
  auto send = [&](uint8_t byte) { return line.write(std::span<const uint8_t>(&byte, 1)); };
  auto cancel = [&](XmodemEnd why) {
    const uint8_t cancel[3] = {kCan, kCan, kCan};
    line.write(cancel);
    result.end = why;
    return result;
  };

  uint8_t expected = 1;
  bool started = false;
  bool rejectedCurrent = false;
  int errorsInARow = 0;
  Micros nakAt = nowMicros() + options.firstNakDelay;
  Micros firstNakAtTool = kNoDeadline;  // when the first NAK reached the tool
  Micros ackAtTool = 0;                 // when the last ACK did; 0: none yet

  for (;;) {
    uint8_t byte = 0;
    LineEvent event = in.next(byte, started ? nowMicros() + options.blockTimeout : nakAt, kBlockSize);
    if (event == LineEvent::Timeout) {
      if (started) {
        if (++errorsInARow >= options.maxErrorsInARow) return cancel(XmodemEnd::TooManyErrors);
        ++result.naks;
      } else {
        nakAt = nowMicros() + options.nakInterval;
      }
      if (!send(kNak)) return endedBy(line.writeFailure());
      firstNakAtTool = std::min(firstNakAtTool, line.lastDelivery());
      continue;
    }
    if (event != LineEvent::Data) return endedBy(event);
    if (byte == kEot) {
      send(kAck);  // the sender does not wait for it
      result.end = XmodemEnd::Complete;
      return result;
    }
    if (byte != kSoh) continue;  // noise between blocks
    // The sender may only start once the box has asked for the first block.
    if (!started && in.seen() < firstNakAtTool) return cancel(XmodemEnd::BlockBeforeNak);
    started = true;
    const Micros blockOnLine = in.lastDue() - line.byteTime(1);
    if (ackAtTool != 0) result.timing.toolAnswers.push_back(std::max<Micros>(0, blockOnLine - ackAtTool));
    if (result.blocks == 0) {
      result.firstBlockSettings = line.settings();
      if (options.lineFits && !options.lineFits(line.settings())) {
        result.end = XmodemEnd::WrongLineSetup;
        return result;
      }
    }

    uint8_t block[kBlockSize] = {kSoh};
    bool complete = true;
    for (size_t i = 1; i < kBlockSize; ++i) {
      event = in.next(block[i], nowMicros() + interByteTimeout, kBlockSize - i);
      if (event == LineEvent::Timeout) {
        complete = false;
        break;
      }
      if (event != LineEvent::Data) return endedBy(event);
    }
    if (!complete || !blockIsSound(block)) {
      if (++errorsInARow >= options.maxErrorsInARow) return cancel(XmodemEnd::TooManyErrors);
      event = in.purge(quietAfterError);
      if (event != LineEvent::Data) return endedBy(event);
      ++result.naks;
      if (!send(kNak)) return endedBy(line.writeFailure());
      continue;
    }
    result.timing.blockSpans += nowMicros() - blockOnLine;
    result.timing.blockLineTime += line.byteTime(kBlockSize);

    auto answer = [&](uint8_t reply) {
      if (!send(reply)) return false;
      if (reply == kAck) {
        if (ackAtTool != 0) result.timing.cycles.push_back(line.lastDelivery() - ackAtTool);
        ackAtTool = line.lastDelivery();
      }
      return true;
    };
    const uint8_t number = block[1];
    if (number == expected && options.cancelAtBlock != 0 && result.blocks + 1 == options.cancelAtBlock) {
      // A box that gives up says so with two CAN bytes instead of the ACK.
      const uint8_t cancelPair[2] = {kCan, kCan};
      if (!line.write(cancelPair)) return endedBy(line.writeFailure());
      result.end = XmodemEnd::CancelledOnPurpose;
      return result;
    }
    if (number == expected) {
      if (options.nakEvery != 0 && !rejectedCurrent && (result.blocks + 1) % options.nakEvery == 0) {
        rejectedCurrent = true;
        ++result.naks;
        ++result.injectedNaks;
        ackAtTool = 0;  // the cycle after a NAK is not a plain one
        if (!answer(kNak)) return endedBy(line.writeFailure());
        continue;
      }
      rejectedCurrent = false;
      errorsInARow = 0;
      result.data.insert(result.data.end(), block + 3, block + 3 + kBlockDataSize);
      ++result.blocks;
      ++expected;
      if (options.hangupAfterBlocks != 0 && result.blocks == options.hangupAfterBlocks) {
        // The block is taken but never acknowledged: the line goes dead.
        line.flush(nowMicros() + millis(1000));
        line.hangUp();
        result.end = XmodemEnd::HungUpOnPurpose;
        return result;
      }
      if (!answer(kAck)) return endedBy(line.writeFailure());
      continue;
    }
    if (result.blocks > 0 && number == uint8_t(expected - 1)) {
      // Our ACK got lost on the way: acknowledge again, keep the data once.
      ++result.duplicates;
      if (!answer(kAck)) return endedBy(line.writeFailure());
      continue;
    }
    return cancel(XmodemEnd::SequenceError);
  }
}

}  // namespace boxsim
