#pragma once
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace padload {

// One record of a trace, as trace_format.h describes them.
struct TraceRecord {
  enum class Kind { Open, Line, Writes, Sent, Received, Wait, WriteTimeout, HangUp, Close, Stripped };
  size_t lineNumber = 0;  // in the file, from 1
  uint64_t timeUs = 0;
  Kind kind = Kind::Open;
  std::vector<uint8_t> bytes;  // Sent, Received
  std::string text;            // Open: the device
  LineSettings line;           // Line
  uint64_t first = 0;          // Wait: ms; WriteTimeout: sent; Writes: per byte; Stripped: bytes
  uint64_t second = 0;         // WriteTimeout: total; Writes: constant; Stripped: byte sum
};

// Reads a whole trace. Continuation lines of one call's bytes (same time,
// same direction, right after each other) are joined into one record.
// False with `error` ("line N: ...") on anything that is not a trace.
bool readTrace(std::istream& in, std::vector<TraceRecord>& records, std::string& error);

}  // namespace padload
