#pragma once
#include "driver/run_state.h"
#include "driver/version_table.h"

namespace padload {

// Keyword, synchronisation and version query, repeated while the box stays
// silent (up to 16 queries per box) and on a reopened port after the line
// was lost.
Step reachBootloader(BoxRun& run);

// Compares the box's version code with the image id; a box that does not
// fit the image and cannot be patched is sent away. A first-generation box
// or an empty bootloader gets the image patched: that box, not the run.
Step checkImageFitsBox(BoxRun& run);

// A first-generation box (the version table's `row`) takes only images
// whose header its hyper bootloader reads: none for type 0, the type byte
// for the others. Any other image would go out whole and leave the box
// waiting for bytes that never come: the box is sent away instead.
Step checkFirstGenerationImage(BoxRun& run, const VersionRow& row);

}  // namespace padload
