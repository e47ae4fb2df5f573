#pragma once
#include "driver/run_settings.h"

namespace padload {

// Carries the update from the image check to the OK banner (for every box in
// loop mode, each judged on its own) and returns the exit code.
int runUpdate(const RunSettings& settings);

}  // namespace padload
