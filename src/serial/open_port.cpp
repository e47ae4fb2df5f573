#include "common/line_constants.h"
#include "serial/open_port.h"

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "messages/notes.h"
#include "serial/timed_io.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

namespace {


// Without unlimited writes a write of n bytes may take n ms + 10 ms; what
// has not gone out by then is sent again by the caller.
constexpr WriteTimeouts kLimitedWrites{1, 10};
constexpr WriteTimeouts kUnlimitedWrites{0, 0};

// Closes a port whose set-up failed, keeping the failed step's reason.
PortHandle giveUp(PortHandle port) {
  const uint32_t code = lastError();
  port->close();
  setLastError(code);
  return nullptr;
}

}  // namespace

PortHandle OpenPort(int portNumber, const BoxLine& line, SameDevice* sameDevice) {
  if (portNumber < kFirstPort || portNumber > kLastPort) {
    setLastError(ERR_BAD_PORT);
    return nullptr;
  }
  PortHandle port = openSerialDevice(portDevicePath(portNumber), sameDevice);
  if (!port) return nullptr;
  // A box may hold CTS while it erases its flash, so a write without a
  // limit waits as long as that takes, but not in silence.
  port->setWriteStallNotice({kQuietFlashNoticeMs, quietWaitNotice(port->path(), QuietWaitSubject::LineTakesBytes)});

  // Start from what the port has and change only the settings the box
  // cares about. Even parity rules out the handshake: the boxes that use
  // it want both control lines low.
  LineSettings settings;
  if (!port->getSettings(settings)) return giveUp(std::move(port));
  const bool handshake = line.hardwareHandshake && !line.evenParity;
  settings.baudRate = line.baudRate;
  settings.evenParity = line.evenParity;
  settings.ctsFlow = handshake;
  settings.dtr = handshake;
  settings.rts = handshake;
  if (!port->applySettings(settings)) return giveUp(std::move(port));
  if (!port->setWriteTimeouts(line.unlimitedWrites ? kUnlimitedWrites : kLimitedWrites)) return giveUp(std::move(port));

  // Give the line and the adapter time to settle before the first byte.
  sleepMs(kOpenSettleMs);
  if (!port->getSettings(settings)) return giveUp(std::move(port));
  return port;
}

bool SetSpeed(SerialPort& port, uint32_t baudRate) {
  // The box needs a quiet moment before the speed changes under it, and
  // some time after the change before it listens at the new speed.
  sleepMs(kOpenSettleMs);
  LineSettings settings;
  if (!port.getSettings(settings)) return false;
  if (settings.baudRate == baudRate) return true;
  settings.baudRate = baudRate;
  if (!port.applySettings(settings)) return false;
  sleepMs(kSpeedChangeSettleMs);
  return true;
}

PortOpenHint portOpenHint(uint32_t code, const DeviceAccess& access) {
  PortOpenHint hint;
  switch (classifyPortOpenError(code)) {
    case PortOpenRefusal::NoPermission:
      if (access.dialoutGroup) {
        hint.cure = PortOpenHint::Cure::JoinDialout;
      } else if (access.known) {
        hint.cure = PortOpenHint::Cure::AskOwner;
        hint.owner = access.owner;
        hint.group = access.group;
        hint.mode = access.mode;
      }
      break;
    case PortOpenRefusal::Busy:
      hint.cure = PortOpenHint::Cure::PortBusy;
      break;
    case PortOpenRefusal::NotSerial:
      hint.cure = PortOpenHint::Cure::NotSerial;
      break;
    case PortOpenRefusal::Missing:
      hint.cure = PortOpenHint::Cure::NameDevice;
      hint.adapterExample = adapterDeviceExample();
      break;
    case PortOpenRefusal::Other:
      break;
  }
  return hint;
}

}  // namespace padload
