/*
 * Takes in a bootloader's raw image stream through StreamIntake, which counts bytes, sends a
 * progress dot per 32768, checks the line settings at the first read and, once the configured byte
 * count is reached, plays the requested fault and then drains the line. receivePackedPad and
 * receivePlainPad build on read() and readExactly() to pull a PAD image: its big-endian length
 * field comes first and sets how many more bytes to take, and the packed form passes every byte
 * through a ByteCodeDecoder. bytesDuringProgramming counts stray bytes during the programming
 * pause, and hex32 and describeByte format values for verdicts.
 */
#include "stream_intake.h"

#include <algorithm>
#include <cstdio>

#include "byte_code_decoder.h"
#include "connection.h"
#include "image/pad_format.h"

namespace boxsim {

namespace {

constexpr std::string_view kStreamErrorLine = "\r\nERROR: flash write failed\r\n";
constexpr std::string_view kFlashIdSentence = "Flash's manufacturer and/or device ids dont match!\r\n";
constexpr std::string_view kSixColons = ":;:;::";
constexpr Micros kProgrammingTime = millis(200);
constexpr Micros kUnpacedProgrammingTime = millis(20);
// The box prints a dot for every this many bytes it has taken.
constexpr size_t kProgressMarkEvery = 32768;
// After a fault it has reported, the box listens this long for the tool to
// give up before it hangs the line up.
constexpr Micros kAfterFaultGrace = millis(5000);
// A box that has sent STOP keeps its line open and waits until it is
// switched off; boxsim holds the line this long at most for the tool to
// let go of it, so that the tool's reason is the STOP, never a hang-up.
constexpr Micros kStopHoldsLine = millis(60000);
constexpr size_t kLengthSize = 4;
constexpr size_t kSumSize = 4;

std::string payloadTooLarge(uint32_t length, uint32_t limit) {
  return "announced payload of " + std::to_string(length) + " bytes exceeds the flash's " + std::to_string(limit);
}

}  // namespace

bool StreamIntake::read(std::vector<uint8_t>& into, size_t max) {
  const StreamFault& fault = setup_.faults.stream;
  // The fault is checked before reading, so it plays exactly when the total reaches afterBytes and
  // no byte past that point is taken.
  if (fault.kind != StreamFaultKind::None && total_ == fault.afterBytes) return playFault();
  // Caps the read at the bytes left before the fault: with afterBytes 1000 and total 990, at most
  // 10 are read, and the next call plays the fault.
  if (fault.kind != StreamFaultKind::None) max = std::min(max, fault.afterBytes - total_);
  uint8_t buffer[16384];
  size_t got = 0;
  // No deadline, so this waits until bytes come or the line reports an event such as a hang-up.
  const LineEvent event = line_.read(buffer, std::min(max, sizeof buffer), got, kNoDeadline);
  if (event != LineEvent::Data) {
    verdict_ = "stream broken off after " + std::to_string(total_) + " bytes: " + lineEventText(line_, event);
    return false;
  }
  // Only the first bytes are checked against the UART settings; firstDue_ is set here once, for
  // timing().
  if (total_ == 0) {
    if (StepFailure wrong = lineSetupFault(line_.settings(), setup_.model.uart)) {
      verdict_ = breakOff(line_, "at the first bytes of the image " + *wrong);
      return false;
    }
    firstDue_ = line_.lastReadFirstDue();
  }
  lastDue_ = line_.lastReadDue();
  into.insert(into.end(), buffer, buffer + got);
  // Dots are counted by crossing multiples of 32768: a total going from 32000 to 33000 gives 0
  // before and 1 after, so one dot. A read that crosses two multiples sends two.
  const size_t marksBefore = total_ / kProgressMarkEvery;
  total_ += got;
  const size_t marks = total_ / kProgressMarkEvery - marksBefore;
  if (marks > 0) line_.write(std::string(marks, '.'));
  return true;
}

bool StreamIntake::readExactly(std::vector<uint8_t>& into, size_t count) {
  const size_t target = into.size() + count;
  while (into.size() < target)
    if (!read(into, target - into.size())) return false;
  return true;
}

std::string StreamIntake::timing() const {
  char text[96];
  std::snprintf(text, sizeof text, "%zu bytes on the line in %.3f s (first byte to last)", total_,
                double(lastDue_ - firstDue_) / 1e6);
  return text;
}

bool StreamIntake::playFault() {
  const StreamFault& fault = setup_.faults.stream;
  const std::string after = " after " + std::to_string(total_) + " bytes as asked";
  switch (fault.kind) {
    case StreamFaultKind::None:
      return true;
    case StreamFaultKind::ErrorLine:
      line_.write(kStreamErrorLine);
      verdict_ = "reported a flash write failure" + after;
      break;
    case StreamFaultKind::Stop:
      line_.write("STOP\r\n");
      verdict_ = stopEndsWell_ ? "stopped the stream with STOP" + after + "; keeps its image" : "sent STOP" + after;
      faultEndedWell_ = stopEndsWell_;
      break;
    case StreamFaultKind::Signal:
      line_.write("?");
      verdict_ = "signalled a fault ('?')" + after;
      break;
    case StreamFaultKind::FlashId:
      line_.write(kFlashIdSentence);
      verdict_ = "reported that the flash ids do not match" + after;
      break;
    case StreamFaultKind::Colons:
      line_.write(kSixColons);
      verdict_ = "sent six colons" + after;
      break;
    case StreamFaultKind::Silence: {
      const LineEvent event = line_.standStill(kNoDeadline);
      verdict_ = "fell silent" + after + "; then " + lineEventText(line_, event);
      return false;
    }
    case StreamFaultKind::HangUp:
      line_.hangUp();
      verdict_ = "hung up the line" + after;
      return false;
  }
  // The tool should give up now; whatever it still sends is dropped.
  const bool holdsLine = fault.kind == StreamFaultKind::Stop;
  // Stop's limit is fixed once, but the other faults' 5 s grace is recomputed on every read, so a
  // tool that keeps sending keeps the box listening.
  const Micros holdUntil = nowMicros() + kStopHoldsLine;
  uint8_t sink[4096];
  size_t got = 0;
  LineEvent event;
  while ((event = line_.read(sink, sizeof sink, got, holdsLine ? holdUntil : nowMicros() + kAfterFaultGrace)) ==
         LineEvent::Data) {
  }
  // Timeout means the tool never let go within the limit, so the box breaks off itself.
  if (event == LineEvent::Timeout) verdict_ = breakOff(line_, verdict_ + "; the tool went on waiting");
  // boxsim's own time limit hangs the line up after the box.
  if (event == LineEvent::GaveUp) verdict_ += "; the tool went on waiting";
  // Every fault returns false, even a STOP that ends well; callers tell those apart by
  // faultEndedWell().
  return false;
}

bool receivePackedPad(StreamIntake& intake, uint32_t headerSize, uint32_t payloadLimit, StreamedPad& pad) {
  ByteCodeDecoder decoder;
  // The first target is the 4-byte length field; once it is decoded the target grows to the whole
  // image. With a header of 5 and a length of 1000, that is 4+5+1000+4 = 1013 bytes.
  size_t wanted = kLengthSize;
  std::vector<uint8_t> raw;
  size_t at = 0;
  for (;;) {
    // New bytes are read only once the decoder has used all of the previous read; `at` marks how
    // far it got.
    if (at == raw.size()) {
      raw.clear();
      at = 0;
      if (!intake.read(raw, 16384)) return false;
    }
    at += decoder.decode(std::span<const uint8_t>(raw).subspan(at), pad.image, wanted);
    if (pad.image.size() < wanted) continue;
    if (wanted == kLengthSize) {
      const uint32_t length = padload::readBigEndian32(pad.image.data());
      if (length > payloadLimit) {
        pad.problem = payloadTooLarge(length, payloadLimit);
        // An oversized length returns true with a problem: the box refuses the image rather than
        // losing the line.
        return true;
      }
      wanted = kLengthSize + headerSize + length + kSumSize;
      continue;
    }
    break;
  }
  // Leftover bytes are checked only within the last read, not in later ones.
  if (!decoder.endsWithPadding())
    pad.problem = "the stream's last byte is not padded with one-bits";
  else if (at != raw.size())
    pad.problem = std::to_string(raw.size() - at) + " bytes followed the image's end";
  return true;
}

bool receivePlainPad(StreamIntake& intake, uint32_t headerSize, uint32_t payloadLimit, StreamedPad& pad) {
  if (!intake.readExactly(pad.image, kLengthSize)) return false;
  const uint32_t length = padload::readBigEndian32(pad.image.data());
  if (length > payloadLimit) {
    pad.problem = payloadTooLarge(length, payloadLimit);
    return true;
  }
  return intake.readExactly(pad.image, headerSize + length + kSumSize);
}

size_t bytesDuringProgramming(Line& line) {
  const Micros until = nowMicros() + programmingTime(line);
  size_t extra = 0;
  uint8_t sink[4096];
  size_t got = 0;
  while (line.read(sink, sizeof sink, got, until) == LineEvent::Data) extra += got;
  return extra;
}

Micros programmingTime(const Line& line) { return line.paced() ? kProgrammingTime : kUnpacedProgrammingTime; }

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

std::string describeByte(uint8_t byte) {
  char text[16];
  // Printable ASCII (0x20 to 0x7E) is shown quoted, anything else as two uppercase hex digits.
  if (byte >= 0x20 && byte < 0x7f)
    std::snprintf(text, sizeof text, "'%c'", byte);
  else
    std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

}  // namespace boxsim
