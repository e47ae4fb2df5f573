#pragma once
// How the POSIX backend tells one serial device from another (see
// DeviceIdentity), with the sysfs tree as a parameter so that a test can
// describe adapters the machine does not have.

#include <sys/stat.h>

#include <string>

#include "platform/port/serial_port.h"

namespace padload {

inline constexpr const char* kSysfsRoot = "/sys";

// The identity of the device `st` (from stat or fstat) describes, its USB
// facts looked up under `sysfsRoot`. Anything but a character device has
// an empty key: it is never taken for a device.
DeviceIdentity deviceIdentityOf(const struct stat& st, const std::string& sysfsRoot);

}  // namespace padload
