/*
 * Formats the bootloader's announcement line, using the colon and hexadecimal form when asked or
 * for the empty bootloader, and plain decimal otherwise.
 */
#include "version_line.h"

#include <cstdio>

namespace boxsim {

std::string versionLine(Version version, bool hexadecimal) {
  char text[64];
  if (hexadecimal || version.isEmptyBootloader())
    std::snprintf(text, sizeof text, "Bootloader Version: %x.%x\r\n", version.major, version.minor);
  else
    std::snprintf(text, sizeof text, "Bootloader Version %u.%u\r\n", version.major, version.minor);
  return text;
}

}  // namespace boxsim
