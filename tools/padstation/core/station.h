#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/station_output.h"
#include "core/station_settings.h"
#include "platform/console/console_output.h"

namespace padstation {

using padload::ConsoleOutput;

using OutputList = std::vector<std::unique_ptr<StationOutput>>;
// Makes the station's outputs; `out` is the station's standard output
// (written without waiting for its reader). False with the reason when
// one cannot be made (a log file that cannot be opened).
using MakeOutputs = std::function<bool(ConsoleOutput& out, OutputList& outputs, std::string& error)>;

// Runs every port until each is done (its box limit, Ctrl-C; with
// --stop-on-failure, a failure), then prints the summary. Returns the
// station's exit status: 0 when every box was updated, 1 after a failure
// or an output that lost what it had to keep, 2 when it cannot start,
// 128 + the signal that ended the runs.
int runStation(const StationSettings& settings, const MakeOutputs& makeOutputs);

}  // namespace padstation
