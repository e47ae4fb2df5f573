#pragma once
// Windows names each device it knows by an instance ID made of the bus it
// hangs on, its model and, where the device has one, its serial number:
// "USB\VID_0403&PID_6001\A50285BI", or as FTDI's own bus driver writes it
// "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000". A device without a serial
// number gets a made-up last part ("5&2a1b3c4&0&2") that names the place
// it is plugged into. Read here on every build, so that the reading is
// tested where the tests run; the Win32 backend takes its IDs from the
// system's list of ports.

#include <string>

#include "platform/port/serial_port.h"

namespace padload {

// The identity of the device the instance ID names, in the same words as
// the POSIX backend's for a USB adapter ("usb 0403:6001 serial A50285BI").
DeviceIdentity identityOfInstanceId(const std::string& instanceId);

}  // namespace padload
