#pragma once
#include "platform/port/serial_port.h"

namespace padload {

// Sends away a box that will not be updated: in prompt mode with a dummy
// XMODEM transfer once the box asks for its image, otherwise with the
// menu's restart key at both speeds.
void StopBox(SerialPort& port, bool promptMode);

}  // namespace padload
