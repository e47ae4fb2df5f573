#pragma once
// The names of this system's users and groups, for the lines that say who
// may open a device (the port opening's hint, padtool's ports listing).

#include <sys/types.h>

#include <string>

namespace padload {

// The account's name, or its number when it has none.
std::string userName(uid_t uid);
// The group's name, or its number when it has none.
std::string groupName(gid_t gid);

}  // namespace padload
