#pragma once
#include <string_view>

namespace padload {

// The -V listing on standard output: the program's base name with its three
// version numbers, a notice line, message 50, then every supported bootloader
// version. `sorted` lists each version once, ordered by major and minor, one
// line per major; otherwise the versions are listed in table order (the
// packet-loader versions after an empty line).
void print_version_listing(std::string_view baseName, int v1, int v2, int v3, bool sorted);

}  // namespace padload
