#pragma once
#include <string>

#include "core/station.h"

namespace padstation {

// Every output the station has, made from the settings: the one place
// that names them. Each output adds its line here.
bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error);

}  // namespace padstation
