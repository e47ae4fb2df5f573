#pragma once
#include "procedures/procedure.h"

namespace padload {

// Menu bootloaders 4.2 to 4.67 and 20.5 to 21.2: the answer "7", then the
// image compressed on the way (or as it is, already compressed, with -2
// alone). The two differ only in the compression variant.
int MenuDownloadType4(const ProcedureArgs& args);
int MenuDownloadType5(const ProcedureArgs& args);

// The payload these bootloaders take at most.
inline constexpr uint32_t kMenuDownloadLimit = 0x1C0000;

}  // namespace padload
