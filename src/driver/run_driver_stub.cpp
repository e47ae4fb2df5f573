#include "driver/run_driver.h"

namespace padload {

// Stand-in until the run driver lands.
int runUpdate(RunSettings&) { return 1; }

}  // namespace padload
