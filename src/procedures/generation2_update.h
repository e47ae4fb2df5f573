#pragma once
#include "procedures/procedure.h"

namespace padload {

// Menu bootloaders 2.0 to 4.1: the answer "3" and the image packed with the
// byte code, or "7" and a bzip2-compressed image (-2 as it is, -c
// compressed here).
int UpdateBootloader20(const ProcedureArgs& args);

// The payload these bootloaders take at most.
inline constexpr uint32_t kGeneration2Limit = 0x1D0000;

}  // namespace padload
