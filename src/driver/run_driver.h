#pragma once
#include "driver/run_settings.h"

namespace padload {

// Carries the update from the image check to the OK banner (for every box in
// loop mode) and returns the exit code.
int runUpdate(RunSettings& settings);

}  // namespace padload
