#pragma once
#include <cstdint>

namespace padload {

// The reason of the last failed operation, kept per thread and apart from
// errno (which printing may change). System failures carry the errno value;
// the tool's own reasons carry the ERR_ codes.
uint32_t lastError();
void setLastError(uint32_t code);

}  // namespace padload
