#pragma once
#include <cstdint>

#include "loader/image_kind.h"
#include "platform/port/serial_port.h"

namespace padload {

// Wakes the packet loader: "loadimage" up to 10 times until the box answers
// 0x01 (a boot image in flash is sent without waiting for it). False when
// the box never answered or a send failed; lastError() then tells why
// (ERR_TIMEOUT for a silent box).
bool sendLoaderKeyword(SerialPort& port, ImageKind kind);

// Asks the packet loader for its version code (major * 65536 + minor),
// after letting it finish whatever it sends when woken. False with the
// reason in lastError().
bool queryLoaderVersion(SerialPort& port, uint32_t& versionCode);

}  // namespace padload
