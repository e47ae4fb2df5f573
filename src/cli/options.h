#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "driver/run_settings.h"

namespace padload {

// What the command line asks for: an update run with the scanned settings, or
// the end of the program with a code (usage, a bad option, -V).
struct ScanOutcome {
  enum class Action { Run, Exit };
  Action action = Action::Run;
  int exitCode = 0;
};

// Reads the arguments after the program name left to right into `settings`
// (and the transfer type into the program values). Prints the usage text,
// error lines and the -V listing itself; `baseName` is the name -V shows.
ScanOutcome scanArguments(const std::vector<std::string>& args, std::string_view baseName,
                          RunSettings& settings);

}  // namespace padload
