#include "platform/port_errors.h"

#include <cerrno>
#include <cstring>

#include "platform/serial_port.h"

namespace padload {

namespace {

// System error numbers are small; the tool's own codes have bit 29 set and
// the remaining Windows-style codes (995, 1121) never come from an open.
constexpr uint32_t kLargestSystemError = 4095;

const char* hintFor(uint32_t code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return " (the user must be in the 'dialout' group)";
    case EBUSY:
      return " (the port is in use by another program)";
    case ENOTTY:
      return " (not a serial device)";
    default:
      return "";
  }
}

}  // namespace

std::string describePortOpenFailure(int portNumber, uint32_t code) {
  if (code == 0 || code > kLargestSystemError) return {};
  return "  " + portDevicePath(portNumber) + ": " + std::strerror(static_cast<int>(code)) + hintFor(code);
}

}  // namespace padload
