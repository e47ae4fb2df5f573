#pragma once

namespace padload {

// The revision the program reports with -V.
inline constexpr const char* kRevisionString = "$Revision: 2.18.2.5 $";

struct RevisionNumbers {
  int major = 0;
  int minor = 0;
  int build = 0;
};

// Major and minor are the first "N.N" of the string, the build number is what
// follows its last point: "$Revision: 2.18.2.5 $" gives 2.18.5.
RevisionNumbers parseRevision(const char* revision);

}  // namespace padload
