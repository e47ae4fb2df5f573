#pragma once
#include <cstdint>

#include "platform/serial_port.h"

namespace padload {

// Opens COM<portNumber> (1..4) with the box's line settings. Returns nullptr
// with lastError() set on failure (ERR_BAD_PORT for a number outside 1..4).
PortHandle OpenPort(int portNumber, uint32_t baudRate, bool unlimitedWrites, bool hardwareHandshake,
                    bool evenParity);

// Changes the speed of an open port: pauses 300 ms, and 500 ms more after an
// actual change.
bool SetSpeed(SerialPort& port, uint32_t baudRate);

inline constexpr uint32_t kOpenSettleMs = 300;
inline constexpr uint32_t kSpeedChangeSettleMs = 500;

}  // namespace padload
