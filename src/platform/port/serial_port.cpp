/*
 * Chooses how serial devices are opened and named: a test-installed opener or the system backend,
 * an optional wrapper around every opened port, and environment variables that override a port
 * number's device path.
 */
#include <cstdlib>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/serial_port.h"
#include "platform/port/system_port.h"

namespace padload {

namespace {

SerialDeviceOpener& installedOpener() {
  static SerialDeviceOpener opener;
  return opener;
}

SerialPortWrapper& installedWrapper() {
  static SerialPortWrapper wrapper;
  return wrapper;
}

}  // namespace

PortHandle openSerialDevice(const std::string& devicePath, SameDevice* sameDevice) {
  const auto& opener = installedOpener();
  PortHandle port = opener ? opener(devicePath) : openSystemSerialDevice(devicePath, sameDevice);
  // The system backend checks the identity itself; a test opener's port is checked here and closed
  // when it is another device.
  if (opener && port && sameDevice != nullptr && !isSameDevice(sameDevice->wanted, port->identity())) {
    sameDevice->found = port->identity();
    port->close();
    setLastError(ERR_OTHER_DEVICE);
    return nullptr;
  }
  if (port && installedWrapper()) return installedWrapper()(std::move(port));
  return port;
}

void setSerialPortWrapper(SerialPortWrapper wrapper) { installedWrapper() = std::move(wrapper); }

void setSerialDeviceOpener(SerialDeviceOpener opener) { installedOpener() = std::move(opener); }

std::string portDevicePath(int portNumber) {
  const std::string variable = "PADLOAD_COM" + std::to_string(portNumber);
  // An empty variable counts as unset and falls back to the system path.
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') return value;
  return systemPortDevicePath(portNumber);
}

std::string portVariable(int portNumber) {
  const char* passedOn = std::getenv("PADLOAD_PORT_VARIABLE");
  // Only port 1 takes the passed-on variable name.
  if (portNumber == 1 && passedOn != nullptr && *passedOn != '\0') return passedOn;
  return "PADLOAD_COM" + std::to_string(portNumber);
}

}  // namespace padload
