#pragma once
// What each backend of the platform layer provides for the serial port;
// serial_port.cpp builds the public functions on it.

#include <string>

#include "platform/serial_port.h"

namespace padload {

// Opens a device of this system exclusively in raw mode. nullptr with
// lastError() set on failure; ERR_OTHER_DEVICE, with the device untouched,
// when `sameDevice` is given and the device is another.
PortHandle openSystemSerialDevice(const std::string& devicePath, SameDevice* sameDevice);

// The device of port number n when no PADLOAD_COMn names another.
std::string systemPortDevicePath(int portNumber);

}  // namespace padload
