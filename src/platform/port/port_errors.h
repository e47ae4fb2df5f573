#pragma once
#include <cstdint>
#include <string>

namespace padload {

// Who may open a device, for the explanation of a refused port opening.
struct DeviceAccess {
  bool known = false;         // the device could be examined
  bool dialoutGroup = false;  // it belongs to the group "dialout"
  std::string owner;
  std::string group;
  unsigned mode = 0;          // permission bits
};

DeviceAccess deviceAccess(const std::string& devicePath);

// The system's words for one of its error codes (the codes lastError()
// carries for system failures), without a line end or final full stop.
std::string systemErrorText(uint32_t code);

// What a refused port opening means, where it has a usual cure.
enum class PortOpenRefusal { Other, NoPermission, Busy, NotSerial, Missing };
PortOpenRefusal classifyPortOpenError(uint32_t code);

// How a USB serial adapter is named on this system, for the hint after a
// missing port.
const char* adapterDeviceExample();

}  // namespace padload
