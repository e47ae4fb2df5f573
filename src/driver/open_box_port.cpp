/*
 * Opens the serial port for each box from the run settings and the image type, and explains open
 * failures with the catalogue code, the device path and the port's environment variable.
 */
#include <cstdlib>

#include "driver/connect.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/console/console.h"
#include "platform/last_error.h"
#include "platform/port/port_errors.h"
#include "serial/open_port.h"
#include "status/status_events.h"

namespace padload {

void reportOpenFailure(int portNumber, uint32_t code) {
  printCode(Stream::Err, Msg::PortInitFailed, static_cast<int>(code));
  const std::string device = portDevicePath(portNumber);
  PortNaming naming{portVariable(portNumber)};
  const char* value = std::getenv(naming.variable.c_str());
  // The variable counts as set only when its value names the same device as the port path.
  naming.variableSet = value != nullptr && device == value;
  explainPortOpenFailure(naming, device, code, portOpenHint(code, deviceAccess(device)));
}

Step openBoxPort(BoxRun& run) {
  const RunSettings& s = run.settings;
  run.port = OpenPort(s.portNumber, {.baudRate = boxBaudRate(run.imageType),
                                     .unlimitedWrites = s.syncExchange,
                                     .hardwareHandshake = s.hardwareHandshake,
                                     .evenParity = s.evenParity});
  if (!run.port) {
    reportOpenFailure(s.portNumber, lastError());
    return Step::Failed;
  }
  // Kept so that reopening after a lost line accepts only this same device.
  run.lineIdentity = run.port->identity();
  statusPortOpened(run.port->path());
  consoleWrite(Stream::Out, "\n\n");
  // Reset for every box; reachBootloader uses these up on timeouts and lost lines.
  run.retries = 15;
  return Step::Continue;
}

}  // namespace padload
