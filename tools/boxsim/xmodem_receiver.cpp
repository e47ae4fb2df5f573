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

namespace {

// One transfer from the box's side. Each step says whether the transfer
// goes on; when it has ended, `result_` says how.
class XmodemReceiver {
public:
  XmodemReceiver(Line& line, const XmodemReceiveOptions& options)
      : line_(line),
        options_(options),
        in_(line),
        interByteTimeout_(millis(1000) + line.byteTime(2)),
        quietAfterError_(millis(100) + line.byteTime(2)),
        nakAt_(nowMicros() + options.firstNakDelay) {
    result_.timing.expectedCycle = line.byteTime(kBlockSize + 1) + line.replyDelay();
  }

  XmodemResult run() {
    for (;;) {
      Step step = awaitBlock();
      if (step == Step::Ended) return result_;
      if (step == Step::Again) continue;
      uint8_t block[kBlockSize] = {kSoh};
      step = takeBlock(block);
      if (step == Step::Ended) return result_;
      if (step == Step::Again) continue;
      if (answerBlock(block) == Step::Ended) return result_;
    }
  }

private:
  enum class Step { GoOn, Again, Ended };

  Step endedBy(LineEvent event) {
    result_.end = XmodemEnd::LineEvent;
    result_.lineEvent = event;
    return Step::Ended;
  }
  Step endAs(XmodemEnd why) {
    result_.end = why;
    return Step::Ended;
  }
  Step cancel(XmodemEnd why) {
    const uint8_t cancel[3] = {kCan, kCan, kCan};
    line_.write(cancel);
    return endAs(why);
  }
  bool send(uint8_t byte) { return line_.write(std::span<const uint8_t>(&byte, 1)); }
  bool answer(uint8_t reply) {
    if (!send(reply)) return false;
    if (reply == kAck) {
      if (ackAtTool_ != 0) result_.timing.cycles.push_back(line_.lastDelivery() - ackAtTool_);
      ackAtTool_ = line_.lastDelivery();
    }
    return true;
  }

  // Waits for a block's SOH: NAKs silence, takes EOT as the end and passes
  // over noise between blocks. GoOn once a block has begun.
  Step awaitBlock() {
    uint8_t byte = 0;
    LineEvent event = in_.next(byte, started_ ? nowMicros() + options_.blockTimeout : nakAt_, kBlockSize);
    if (event == LineEvent::Timeout) return nakSilence();
    if (event != LineEvent::Data) return endedBy(event);
    if (byte == kEot) {
      send(kAck);  // the sender does not wait for it
      return endAs(XmodemEnd::Complete);
    }
    if (byte != kSoh) return Step::Again;  // noise between blocks
    // The sender may only start once the box has asked for the first block.
    if (!started_ && in_.seen() < firstNakAtTool_) return cancel(XmodemEnd::BlockBeforeNak);
    started_ = true;
    blockOnLine_ = in_.lastDue() - line_.byteTime(1);
    if (ackAtTool_ != 0) result_.timing.toolAnswers.push_back(std::max<Micros>(0, blockOnLine_ - ackAtTool_));
    if (result_.blocks == 0) {
      result_.firstBlockSettings = line_.settings();
      if (options_.lineFits && !options_.lineFits(line_.settings())) return endAs(XmodemEnd::WrongLineSetup);
    }
    return Step::GoOn;
  }

  // Before the first block the box asks again at its interval; after it,
  // silence is an error.
  Step nakSilence() {
    if (started_) {
      if (++errorsInARow_ >= options_.maxErrorsInARow) return cancel(XmodemEnd::TooManyErrors);
      ++result_.naks;
    } else {
      nakAt_ = nowMicros() + options_.nakInterval;
    }
    if (!send(kNak)) return endedBy(line_.writeFailure());
    firstNakAtTool_ = std::min(firstNakAtTool_, line_.lastDelivery());
    return Step::Again;
  }

  // The rest of the block after its SOH. A block cut short or unsound is
  // NAKed once the line has gone quiet.
  Step takeBlock(uint8_t (&block)[kBlockSize]) {
    bool complete = true;
    for (size_t i = 1; i < kBlockSize; ++i) {
      const LineEvent event = in_.next(block[i], nowMicros() + interByteTimeout_, kBlockSize - i);
      if (event == LineEvent::Timeout) {
        complete = false;
        break;
      }
      if (event != LineEvent::Data) return endedBy(event);
    }
    if (!complete || !blockIsSound(block)) {
      if (++errorsInARow_ >= options_.maxErrorsInARow) return cancel(XmodemEnd::TooManyErrors);
      const LineEvent event = in_.purge(quietAfterError_);
      if (event != LineEvent::Data) return endedBy(event);
      ++result_.naks;
      if (!send(kNak)) return endedBy(line_.writeFailure());
      return Step::Again;
    }
    result_.timing.blockSpans += nowMicros() - blockOnLine_;
    result_.timing.blockLineTime += line_.byteTime(kBlockSize);
    return Step::GoOn;
  }

  // A sound block: the next one is taken (or refused, cancelled or left
  // unanswered as a fault asks), a repeat of the last one acknowledged
  // again, any other number ends the transfer.
  Step answerBlock(const uint8_t (&block)[kBlockSize]) {
    const uint8_t number = block[1];
    if (number == expected_ && options_.cancelAtBlock != 0 && result_.blocks + 1 == options_.cancelAtBlock) {
      // A box that gives up says so with two CAN bytes instead of the ACK.
      const uint8_t cancelPair[2] = {kCan, kCan};
      if (!line_.write(cancelPair)) return endedBy(line_.writeFailure());
      return endAs(XmodemEnd::CancelledOnPurpose);
    }
    if (number == expected_) return takeNextBlock(block);
    if (result_.blocks > 0 && number == uint8_t(expected_ - 1)) {
      // Our ACK got lost on the way: acknowledge again, keep the data once.
      ++result_.duplicates;
      if (!answer(kAck)) return endedBy(line_.writeFailure());
      return Step::GoOn;
    }
    return cancel(XmodemEnd::SequenceError);
  }

  Step takeNextBlock(const uint8_t (&block)[kBlockSize]) {
    if (options_.nakEvery != 0 && !rejectedCurrent_ && (result_.blocks + 1) % options_.nakEvery == 0) {
      rejectedCurrent_ = true;
      ++result_.naks;
      ++result_.injectedNaks;
      ackAtTool_ = 0;  // the cycle after a NAK is not a plain one
      if (!answer(kNak)) return endedBy(line_.writeFailure());
      return Step::GoOn;
    }
    rejectedCurrent_ = false;
    errorsInARow_ = 0;
    result_.data.insert(result_.data.end(), block + 3, block + 3 + kBlockDataSize);
    ++result_.blocks;
    ++expected_;
    if (options_.hangupAfterBlocks != 0 && result_.blocks == options_.hangupAfterBlocks) {
      // The block is taken but never acknowledged: the line goes dead.
      line_.flush(nowMicros() + millis(1000));
      line_.hangUp();
      return endAs(XmodemEnd::HungUpOnPurpose);
    }
    if (!answer(kAck)) return endedBy(line_.writeFailure());
    return Step::GoOn;
  }

  Line& line_;
  const XmodemReceiveOptions& options_;
  ByteReader in_;
  XmodemResult result_;
  const Micros interByteTimeout_;
  const Micros quietAfterError_;
  uint8_t expected_ = 1;
  bool started_ = false;
  bool rejectedCurrent_ = false;
  int errorsInARow_ = 0;
  Micros nakAt_;
  Micros firstNakAtTool_ = kNoDeadline;  // when the first NAK reached the tool
  Micros ackAtTool_ = 0;                 // when the last ACK did; 0: none yet
  Micros blockOnLine_ = 0;               // when the current block's first byte came down the line
};

}  // namespace

XmodemResult receiveXmodem(Line& line, const XmodemReceiveOptions& options) {
  return XmodemReceiver(line, options).run();
}

}  // namespace boxsim
