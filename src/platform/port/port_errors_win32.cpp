#include <windows.h>

#include <cstdio>

#include "platform/port/port_errors.h"

namespace padload {

// Windows keeps no owner, group and mode on a COM port that would explain
// a refusal.
DeviceAccess deviceAccess(const std::string&) { return DeviceAccess{}; }

std::string systemErrorText(uint32_t code) {
  char* buffer = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = length > 0 && buffer != nullptr ? std::string(buffer, length) : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) {
    char number[32];
    std::snprintf(number, sizeof number, "error %lu", static_cast<unsigned long>(code));
    text = number;
  }
  return text;
}

PortOpenRefusal classifyPortOpenError(uint32_t code) {
  switch (code) {
    // A COM port held by another program refuses every other opener with
    // "access denied": ports are opened without sharing.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return PortOpenRefusal::Busy;
    // A file or device that is not a serial port refuses the comm calls.
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_HANDLE:
      return PortOpenRefusal::NotSerial;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return PortOpenRefusal::Missing;
    default:
      return PortOpenRefusal::Other;
  }
}

const char* adapterDeviceExample() { return "COM5"; }

}  // namespace padload
