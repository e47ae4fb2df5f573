#pragma once
#include <optional>
#include <string>

#include "platform/port/serial_port.h"

namespace padload {

// Tells the box's menu to fetch its update from a satellite service; the
// box then updates itself and the tool does not wait for it. 0 when the
// code was sent, 1 on failure (port closed).
int StartSatelliteUpdate(SerialPort& port, const std::string& serviceCode);

// The service code for the name given in place of an image: its first
// three letters, in any case: "eol" 5, "orb" 6, "mix" 8. None for others.
std::optional<std::string> satelliteServiceCode(const std::string& name);

}  // namespace padload
