#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/port/serial_port.h"

namespace padload {

// One record of a trace, as trace_format.h describes them.
struct TraceRecord {
  enum class Kind { Open, Line, Writes, Sent, Received, Wait, WriteTimeout, HangUp, Close, Stripped, Interrupted };
  size_t lineNumber = 0;  // in the file, from 1
  uint64_t timeUs = 0;
  Kind kind = Kind::Open;
  std::vector<uint8_t> bytes;  // Sent, Received
  std::string text;            // Open: the device
  LineSettings line;           // Line
  uint64_t first = 0;          // Wait: ms; WriteTimeout: sent; Writes: per byte; Stripped: bytes; Interrupted: signal
  uint64_t second = 0;         // WriteTimeout: total; Writes: constant; Stripped: byte sum
};

// How a trace read back ends, besides its records.
struct TraceEnding {
  // The file stops inside a record (a full disk, a crash, a copy cut short):
  // the records before it are read, the line from `cutLine` on is not.
  bool cut = false;
  size_t cutLine = 0;
  // The run was ended by a signal; the record says which and when.
  bool interrupted = false;
};

// Reads a whole trace. Continuation lines of one call's bytes (same time,
// same direction, right after each other) are joined into one record. A
// last line without its line feed, or a damaged one that only the
// interruption's record follows, is the place the file was cut (`ending`
// says so). False with `error` ("line N: ...", every word of the file in it
// escaped) on anything else that is not a trace.
bool readTrace(std::istream& in, std::vector<TraceRecord>& records, std::string& error,
               TraceEnding* ending = nullptr);

// `text` fit for a terminal: bytes outside printable ASCII as \xHH, and the
// backslash doubled.
std::string escapedText(std::string_view text);

}  // namespace padload
