#pragma once
// The image stream of the bootloaders that take their image as raw bytes
// after "file:" (the menu bootloaders, the first-generation bootloaders and
// the hyper bootloader): taking it in with the box's progress dots and the
// stream faults a test asks for, decoding a byte-coded PAD image, and the
// quiet the box expects while it programs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "box.h"

namespace boxsim {

// Takes the image stream from the line: checks the line settings its first
// bytes come with, prints the box's progress dots, and plays the fault it
// was asked for once that many bytes are in. Every read ends short of the
// fault's byte count, so the fault comes exactly there.
class StreamIntake {
public:
  StreamIntake(Line& line, const BoxSetup& setup) : line_(line), setup_(setup) {}

  // Data with at least one byte, or false with the verdict that ended the
  // box: a line event, wrong line settings, or the fault played.
  bool read(std::vector<uint8_t>& into, size_t max);
  // Reads exactly `count` more bytes into `into`.
  bool readExactly(std::vector<uint8_t>& into, size_t count);

  size_t total() const { return total_; }
  // "239421 bytes on the line in 20.782 s (first byte to last)".
  std::string timing() const;
  const std::string& verdict() const { return verdict_; }
  // Whether the fault ended the box well (a STOP the dated download takes
  // as done).
  bool faultEndedWell() const { return faultEndedWell_; }
  // A dated download ends well when the box stops the stream itself.
  void stopEndsWell() { stopEndsWell_ = true; }
  // Once the stream has begun, `quiet` without a byte ends it (stalled()):
  // a box that reads as many bytes as it was announced does not wait for
  // the rest without end.
  void endAfterQuiet(Micros quiet) { quietLimit_ = quiet; }
  bool stalled() const { return stalled_; }

private:
  bool playFault();

  Line& line_;
  const BoxSetup& setup_;
  size_t total_ = 0;
  Micros firstDue_ = 0;  // when the stream's first byte had come, and its last
  Micros lastDue_ = 0;
  std::string verdict_;
  bool faultEndedWell_ = false;
  bool stopEndsWell_ = false;
  Micros quietLimit_ = 0;  // 0: none
  bool stalled_ = false;
};

// A PAD image taken from the stream: its bytes, or why the box refuses the
// stream (empty when it does not).
struct StreamedPad {
  std::vector<uint8_t> image;
  std::string problem;
};

// The byte-coded stream of a PAD image with a header of `headerSize`
// bytes. The image's length field tells the box how many bytes to decode;
// the rest of the last byte must be padding, and no byte may follow in the
// same read. A length over `payloadLimit` is refused as soon as it is
// decoded. False when the intake ended the box (see its verdict).
bool receivePackedPad(StreamIntake& intake, uint32_t headerSize, uint32_t payloadLimit, StreamedPad& pad);
// The same sent as it is, byte for byte.
bool receivePlainPad(StreamIntake& intake, uint32_t headerSize, uint32_t payloadLimit, StreamedPad& pad);

// Nothing may follow the image: while it programs, the box takes note of
// any byte that still comes. Returns the count.
size_t bytesDuringProgramming(Line& line);

// How long the box programs its flash after the stream: a tenth when
// unpaced, so tests stay quick while the tool still has to wait.
Micros programmingTime(const Line& line);

std::string hex32(uint32_t value);
// 'x' for a printable byte, 0x1B otherwise.
std::string describeByte(uint8_t byte);

}  // namespace boxsim
