/*
 * Explains a refused port opening on POSIX: deviceAccess reads the device node's owner, group and
 * permission bits through stat(), and classifyPortOpenError sorts an errno into the refusals that
 * have a usual cure.
 */
#include "platform/port/port_errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/port/account_names_posix.h"

namespace padload {

DeviceAccess deviceAccess(const std::string& devicePath) {
  DeviceAccess access;
  struct stat st {};
  if (::stat(devicePath.c_str(), &st) != 0) return access;
  access.known = true;
  access.owner = userName(st.st_uid);
  access.group = groupName(st.st_gid);
  access.dialoutGroup = access.group == "dialout";
  // Keeps the permission, set-user, set-group and sticky bits, dropping the file type bits.
  access.mode = st.st_mode & 07777;
  return access;
}

std::string systemErrorText(uint32_t code) { return std::strerror(static_cast<int>(code)); }

PortOpenRefusal classifyPortOpenError(uint32_t code) {
  switch (code) {
    case EACCES:
    case EPERM:
      return PortOpenRefusal::NoPermission;
    case EBUSY:
      return PortOpenRefusal::Busy;
    case ENOTTY:
      return PortOpenRefusal::NotSerial;
    case ENOENT:
      return PortOpenRefusal::Missing;
    default:
      return PortOpenRefusal::Other;
  }
}

const char* adapterDeviceExample() { return "/dev/ttyUSB0"; }

}  // namespace padload
