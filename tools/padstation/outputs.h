#pragma once
#include <string>

#include "core/station.h"

namespace padstation {

// Every output the station has, made from the settings: the one place
// that names them. Each output adds its line here.
bool makeOutputs(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error);

// The record and the log, then the display, added in that order. Called
// once nothing else can refuse the start (the page, MQTT's settings), so
// that a refused start leaves no empty log behind.
bool addFilesAndDisplay(const StationSettings& s, ConsoleOutput& out, OutputList& outputs, std::string& error);

}  // namespace padstation
