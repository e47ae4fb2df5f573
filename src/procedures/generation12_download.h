#pragma once
#include "procedures/procedure.h"

namespace padload {

// Boxes that ask for their image with "Now start download" and take it by
// XMODEM (bootloaders 12.4 to 12.6, 21.x to 24.x and the empty 0.0).
int Generation12Download(const ProcedureArgs& args);

}  // namespace padload
