#pragma once
#include "driver/run_state.h"

namespace padload {

// Keyword, synchronisation and version query, repeated while the box stays
// silent (up to 16 queries per box) and on a reopened port after the line
// was lost.
Step reachBootloader(BoxRun& run);

// Compares the box's version code with the image id; a box that does not
// fit the image and cannot be patched is sent away. A first-generation box
// or an empty bootloader gets the image patched: that box, not the run.
Step checkImageFitsBox(BoxRun& run);

}  // namespace padload
