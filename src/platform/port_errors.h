#pragma once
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

}  // namespace padload
