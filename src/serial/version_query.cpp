#include "serial/version_query.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "common/buffers.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

constexpr std::string_view kVersionMark = "Bootloader Version";

// Waits for the next byte of the box's answer; every byte gets the full
// time-out. False when the wait ends without a byte (code set).
bool nextByte(SerialPort& port, uint8_t& byte, uint32_t timeoutMs) {
  switch (waitForByte(port, byte, timeoutMs)) {
    case ByteWait::Arrived: return true;
    case ByteWait::TimedOut: setLastError(ERR_TIMEOUT); return false;
    case ByteWait::Failed: return false;
  }
  return false;
}

bool deadlinePassed(uint32_t start, uint32_t timeoutMs) {
  return timeoutMs != 0 && elapsedSince(start) > timeoutMs;
}

// The version follows the mark either as " 1.9" (decimal) or as ": 1.9"
// (hexadecimal: ": 18.2" is 24.2).
bool parseVersion(const char* text, int32_t& major, int32_t& minor) {
  int a = 0, b = 0;
  if (std::sscanf(text, "%d.%d", &a, &b) == 2) {
    major = a;
    minor = b;
    return true;
  }
  unsigned x = 0, y = 0;
  if (text[0] == ':' && text[1] == ' ' && std::sscanf(text + 2, "%x.%x", &x, &y) == 2) {
    major = static_cast<int32_t>(x);
    minor = static_cast<int32_t>(y);
    return true;
  }
  return false;
}

}  // namespace

int QueryBootloaderVersion(SerialPort& port, int32_t& major, int32_t& minor, uint32_t timeoutMs) {
  uint8_t* buffer = receiveBuffer();
  const uint32_t start = nowMs();

  // Search: skip whatever the box says until the mark. A byte that breaks a
  // partial match is dropped, not compared with the mark's first letter.
  size_t matched = 0;
  while (matched < kVersionMark.size()) {
    uint8_t byte = 0;
    if (!nextByte(port, byte, timeoutMs)) return 0;
    buffer[matched] = byte;
    port.clearErrors();
    matched = byte == static_cast<uint8_t>(kVersionMark[matched]) ? matched + 1 : 0;
    if (matched == kVersionMark.size()) break;
    if (deadlinePassed(start, timeoutMs)) {
      setLastError(ERR_TIMEOUT);
      return 0;
    }
  }

  // The rest of the line, up to CR or LF, within the same deadline.
  size_t pos = kVersionMark.size();
  for (;;) {
    if (pos >= kReceiveCapacity) {
      // A line that does not fit is not a version line.
      setLastError(ERR_RX_FULL);
      return 0;
    }
    uint8_t byte = 0;
    if (!nextByte(port, byte, timeoutMs)) return 0;
    buffer[pos++] = byte;
    // A line end that comes after the deadline does not count.
    if (deadlinePassed(start, timeoutMs)) {
      setLastError(ERR_TIMEOUT);
      return 0;
    }
    if (byte == '\n' || byte == '\r') {
      buffer[pos - 1] = 0;
      break;
    }
  }
  return parseVersion(reinterpret_cast<const char*>(buffer + kVersionMark.size()), major, minor) ? 1 : 0;
}

}  // namespace padload
