#pragma once
#include <cstdint>

#include "platform/port/serial_port.h"

namespace padload {

inline constexpr uint32_t kVersionQueryTimeoutMs = 15000;

// Reads the "Bootloader Version" line. 1 with major/minor set, 0 otherwise.
int QueryBootloaderVersion(SerialPort& port, int32_t& major, int32_t& minor, uint32_t timeoutMs);

}  // namespace padload
