#pragma once
#include <cstdint>
#include <string>

#include "platform/serial_port.h"

namespace padload {

// Send a file / the first `length` bytes of the transfer buffer with XMODEM
// (checksum variant). 0 when the transfer ended with EOT, 1 on failure.
int XmodemSendFile(SerialPort& port, const std::string& path);
int XmodemSendBuffer(SerialPort& port, uint32_t length);

}  // namespace padload
