#pragma once
#include <string>
#include <string_view>

#include "driver/run_settings.h"

namespace padload {

// Sets the language and the quiet variant from the program's own file name
// (argument 0) and adjusts the access keyword to the variant. Returns the base
// name that -V prints: the file name without its directory and, in the quiet
// variant, without the leading "KVR".
std::string applyProgramName(std::string_view argv0, RunSettings& settings);

}  // namespace padload
