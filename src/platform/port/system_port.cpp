#include "platform/port/system_port.h"

#include "platform/clock.h"
#include "platform/last_error.h"

namespace padload {

bool SystemSerialPort::getWriteTimeouts(WriteTimeouts& out) {
  if (!checkOpen()) return false;
  out = timeouts_;
  return true;
}

bool SystemSerialPort::setWriteTimeouts(const WriteTimeouts& timeouts) {
  if (!checkOpen()) return false;
  timeouts_ = timeouts;
  return true;
}

bool SystemSerialPort::write(const uint8_t* bytes, size_t size, size_t& written) {
  written = 0;
  if (!checkOpen()) return false;
  if (writeCounted(*this, bytes, size, timeouts_, written, writeStallNotice_, writeWatch_)) return true;
  // It failed while the device was still taking bytes (an overlapped
  // write): none may be read from the caller's buffer once this returns.
  const uint32_t code = lastError();
  endHandOver();
  setLastError(code);
  return false;
}

uint32_t SystemSerialPort::nowMs() { return static_cast<uint32_t>(monotonicMs()); }

}  // namespace padload
