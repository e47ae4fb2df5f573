/*
 * Explains a refused serial port opening on POSIX: deviceAccess stats the device path and reports
 * its owner, group and permission bits, while classifyPortOpenError sorts an errno value into a
 * refusal kind.
 */
#include "platform/port_errors.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace padload {

namespace {

// Falls back to the numeric id when the account database has no entry.
std::string userName(uid_t uid) {
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

}  // namespace

DeviceAccess deviceAccess(const std::string& devicePath) {
  DeviceAccess access;
  struct stat st {};
  // On failure `known` stays false and every other field keeps its default.
  if (::stat(devicePath.c_str(), &st) != 0) return access;
  access.known = true;
  access.owner = userName(st.st_uid);
  access.group = groupName(st.st_gid);
  access.dialoutGroup = access.group == "dialout";
  // Keeps permission, setuid, setgid and sticky bits and drops the file type: a device showing
  // crw-rw---- gives 0660.
  access.mode = st.st_mode & 07777;
  return access;
}

std::string systemErrorText(uint32_t code) { return std::strerror(static_cast<int>(code)); }

// Any errno not listed here becomes Other.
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
