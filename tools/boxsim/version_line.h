#pragma once
#include <string>

#include "box_versions.h"

namespace boxsim {

// The line in which the bootloader announces itself: "Bootloader Version"
// and " 24.2" in decimal, or ": 18.2" in hexadecimal (the numbers after a
// colon are read as hexadecimal), then CR LF. The empty bootloader always
// uses the hexadecimal form.
std::string versionLine(Version version, bool hexadecimal);

}  // namespace boxsim
