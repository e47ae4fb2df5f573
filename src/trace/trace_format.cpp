/*
 * Formats trace records as text: traceBytes writes one call's bytes as hex under a time and
 * direction arrow, traceLine one line-settings record.
 */
#include "trace/trace_format.h"

namespace padload {

std::string traceBytes(uint64_t timeUs, TraceDirection direction, const uint8_t* bytes, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string time = std::to_string(timeUs);
  const char arrow = direction == TraceDirection::Sent ? '>' : '<';
  std::string text;
  // Each byte takes three characters; each line adds the time, a blank, the arrow and a newline.
  text.reserve(size * 3 + (size / kTraceBytesPerLine + 1) * (time.size() + 3));
  for (size_t i = 0; i < size; ++i) {
    // Starts a new line every kTraceBytesPerLine bytes: 40 bytes give lines of 32 and 8, both with
    // the same time.
    if (i % kTraceBytesPerLine == 0) {
      if (i > 0) text += '\n';
      text += time;
      text += ' ';
      text += arrow;
    }
    text += ' ';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  // With zero bytes the result is empty, so no record is written.
  if (size > 0) text += '\n';
  return text;
}

std::string traceLine(uint64_t timeUs, const LineSettings& s) {
  return std::to_string(timeUs) + " line " + std::to_string(s.baudRate) +
         (s.evenParity ? " parity=even" : " parity=none") + (s.ctsFlow ? " flow=cts" : " flow=none") +
         (s.dtr ? " dtr=1" : " dtr=0") + (s.rts ? " rts=1" : " rts=0") + "\n";
}

}  // namespace padload
