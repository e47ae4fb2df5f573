#pragma once
#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace padload {

// The ten arguments every transfer procedure receives from the run driver.
// Returns 0 for success, 1 for failure (after printing its own messages).
using ProcedureFn = int (*)(SerialPort& port, const std::string& imagePath, uint32_t imageSize,
                            uint32_t imageId, int fifth, bool compressedFlag, bool compressHere,
                            int transferSpeed, bool patchFlag, int rowFlag);

}  // namespace padload
