#pragma once
#include <cstdint>

#include "messages/notes.h"
#include "platform/port/port_errors.h"
#include "platform/port/serial_port.h"

namespace padload {

// The box's line, as a port is opened for it.
struct BoxLine {
  uint32_t baudRate = 0;
  bool unlimitedWrites = false;    // a write waits as long as the box holds the line
  bool hardwareHandshake = false;  // CTS flow control, DTR and RTS raised
  bool evenParity = false;         // rules out the handshake: both control lines low
};

// Opens COM<portNumber> (1..4) for the box's line. Returns nullptr with
// lastError() set on failure (ERR_BAD_PORT for a number outside 1..4). With
// `sameDevice` only the device it wants is opened: another one under the
// port's name fails with ERR_OTHER_DEVICE and is left untouched.
PortHandle OpenPort(int portNumber, const BoxLine& line, SameDevice* sameDevice = nullptr);

// Changes the speed of an open port: pauses 300 ms, and 500 ms more after an
// actual change.
bool SetSpeed(SerialPort& port, uint32_t baudRate);

// The cure the explanation after a refused opening names for `code`, the
// reason, on a device that `access` describes.
PortOpenHint portOpenHint(uint32_t code, const DeviceAccess& access);

inline constexpr uint32_t kOpenSettleMs = 300;
inline constexpr uint32_t kSpeedChangeSettleMs = 500;

}  // namespace padload
