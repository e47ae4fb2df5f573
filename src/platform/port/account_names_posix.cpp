/*
 * Looks up names with getpwuid and getgrgid, and gives the decimal number when a lookup finds no
 * entry.
 */
#include "platform/port/account_names_posix.h"

#include <grp.h>
#include <pwd.h>

namespace padload {

std::string userName(uid_t uid) {
  if (const passwd* p = getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  if (const group* g = getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

}  // namespace padload
