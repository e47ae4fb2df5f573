#pragma once
#include "station_settings.h"

namespace padstation {

// Runs every port until each run has ended (its box limit, a failure,
// Ctrl-C), then prints the summary. Returns the station's exit status: 0
// when every box was updated, 1 after a failure, 128 + the signal that
// ended the runs.
int runStation(const StationSettings& settings);

}  // namespace padstation
