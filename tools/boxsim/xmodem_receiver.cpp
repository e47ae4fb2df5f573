#include "xmodem_receiver.h"


namespace boxsim {

namespace {

// Takes the line's bytes one at a time while reading them in chunks.
class ByteReader {
public:
  explicit ByteReader(Line& line) : line_(line) {}

  LineEvent next(uint8_t& byte, Micros deadline) {
    if (pos_ == len_) {
      size_t got = 0;
      LineEvent event = line_.read(buffer_, sizeof buffer_, got, deadline);
      if (event != LineEvent::Data) return event;
      pos_ = 0;
      len_ = got;
    }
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

private:
  Line& line_;
  uint8_t buffer_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

bool blockIsSound(const uint8_t* block) {
  if (uint8_t(block[1] + block[2]) != 0xff) return false;
  return padload::xmodemChecksum(block + 3) == block[3 + kXmodemDataSize];
}

}  // namespace

XmodemResult receiveXmodem(Line& line, const XmodemReceiveOptions& options) {
  XmodemResult result;
  ByteReader in(line);
  const Micros interByteTimeout = millis(1000) + line.byteTime(2);
  const Micros quietAfterError = millis(100) + line.byteTime(2);

  auto endedBy = [&](LineEvent event) {
    result.end = XmodemEnd::LineEvent;
    result.lineEvent = event;
    return result;
  };
  auto send = [&](uint8_t byte) { return line.write(std::span<const uint8_t>(&byte, 1)); };
  auto cancel = [&](XmodemEnd why) {
    const uint8_t cancel[3] = {kXmodemCan, kXmodemCan, kXmodemCan};
    line.write(cancel);
    result.end = why;
    return result;
  };

  uint8_t expected = 1;
  bool started = false;
  bool rejectedCurrent = false;
  int errorsInARow = 0;
  Micros nakAt = nowMicros() + options.firstNakDelay;

  for (;;) {
    uint8_t byte = 0;
    LineEvent event = in.next(byte, started ? nowMicros() + options.blockTimeout : nakAt);
    if (event == LineEvent::Timeout) {
      if (started) {
        if (++errorsInARow >= options.maxErrorsInARow) return cancel(XmodemEnd::TooManyErrors);
        ++result.naks;
      } else {
        nakAt = nowMicros() + options.nakInterval;
      }
      if (!send(kXmodemNak)) return endedBy(line.writeFailure());
      continue;
    }
    if (event != LineEvent::Data) return endedBy(event);
    if (byte == kXmodemEot) {
      send(kXmodemAck);  // the sender does not wait for it
      result.end = XmodemEnd::Complete;
      return result;
    }
    if (byte != kXmodemSoh) continue;  // noise between blocks
    started = true;

    uint8_t block[kXmodemPacketSize] = {kXmodemSoh};
    bool complete = true;
    for (size_t i = 1; i < kXmodemPacketSize; ++i) {
      event = in.next(block[i], nowMicros() + interByteTimeout);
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
      if (!send(kXmodemNak)) return endedBy(line.writeFailure());
      continue;
    }

    const uint8_t number = block[1];
    if (number == expected) {
      if (options.nakEvery != 0 && !rejectedCurrent && (result.blocks + 1) % options.nakEvery == 0) {
        rejectedCurrent = true;
        ++result.naks;
        ++result.injectedNaks;
        if (!send(kXmodemNak)) return endedBy(line.writeFailure());
        continue;
      }
      rejectedCurrent = false;
      errorsInARow = 0;
      result.data.insert(result.data.end(), block + 3, block + 3 + kXmodemDataSize);
      ++result.blocks;
      ++expected;
      if (options.hangupAfterBlocks != 0 && result.blocks == options.hangupAfterBlocks) {
        // The block is taken but never acknowledged: the line goes dead.
        line.hangUp();
        result.end = XmodemEnd::HungUpOnPurpose;
        return result;
      }
      if (!send(kXmodemAck)) return endedBy(line.writeFailure());
      continue;
    }
    if (result.blocks > 0 && number == uint8_t(expected - 1)) {
      // Our ACK got lost on the way: acknowledge again, keep the data once.
      ++result.duplicates;
      if (!send(kXmodemAck)) return endedBy(line.writeFailure());
      continue;
    }
    return cancel(XmodemEnd::SequenceError);
  }
}

}  // namespace boxsim
