/*
 * Opens serial devices through the system backend, or through an opener installed with
 * setSerialDeviceOpener, which is then used for every later open. It also maps port numbers to
 * device paths, where a non-empty PADLOAD_COMn variable overrides the system path.
 */
#include <cstdlib>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/serial_port.h"
#include "platform/system_port.h"

namespace padload {

namespace {

SerialDeviceOpener& installedOpener() {
  static SerialDeviceOpener opener;
  return opener;
}

}  // namespace

PortHandle openSerialDevice(const std::string& devicePath, SameDevice* sameDevice) {
  const auto& opener = installedOpener();
  if (!opener) return openSystemSerialDevice(devicePath, sameDevice);
  PortHandle port = opener(devicePath);
  // The installed opener is given only the path, so the identity check happens here: on a mismatch
  // the identity found is recorded and the port is closed before the call fails.
  if (port && sameDevice != nullptr && !isSameDevice(sameDevice->wanted, port->identity())) {
    sameDevice->found = port->identity();
    port->close();
    setLastError(ERR_OTHER_DEVICE);
    return nullptr;
  }
  return port;
}

void setSerialDeviceOpener(SerialDeviceOpener opener) { installedOpener() = std::move(opener); }

std::string portDevicePath(int portNumber) {
  const std::string variable = "PADLOAD_COM" + std::to_string(portNumber);
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0') return value;
  return systemPortDevicePath(portNumber);
}

}  // namespace padload
