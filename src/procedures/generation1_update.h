#pragma once
#include "procedures/procedure.h"

namespace padload {

// Bootloaders 1.4 to 1.9: the hyper bootloader goes up first, through the
// bootloader's menu, then the image through the hyper bootloader. The
// members differ in a few points only (see the table in the source).
int UpdateBootloader14(const ProcedureArgs& args);
int UpdateBootloader15(const ProcedureArgs& args);
int UpdateBootloader16(const ProcedureArgs& args);
int UpdateBootloader17(const ProcedureArgs& args);  // also 1.9
int UpdateBootloader18(const ProcedureArgs& args);

}  // namespace padload
