#include <string>

#include "common/line_constants.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "driver/connect.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/open_port.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

constexpr uint32_t kKeywordTimeoutMs = 1000;
// Gives the box time to follow a change of speed.
constexpr uint32_t kSpeedSwitchPauseMs = 1000;

// A failed speed change: the catalogue line with the code, then what the
// code means on this device; the port is given up.
Step failSpeedChange(BoxRun& run, Msg msg) {
  const uint32_t code = lastError();
  const std::string device = run.port->path();
  run.port.reset();
  printCode(Stream::Err, msg, static_cast<int>(code));
  explainWaitFailure(device, code);
  return Step::Failed;
}

}  // namespace

Step sendKeyword(BoxRun& run) {
  const RunSettings& s = run.settings;
  if (!s.sendKeyword) return Step::Continue;
  SerialPort& port = *run.port;

  if (s.slowKeyword) {
    if (!SetSpeed(port, kSlowKeywordBaud)) return failSpeedChange(run, Msg::SlowKeywordInitFailed);
    consoleWrite(Stream::Out, "\n\n");
    sleepMs(kSpeedSwitchPauseMs);
  }

  const std::string& keyword = s.packetLoader ? s.loaderKeyword : s.accessKeyword;
  // A box reached by echo synchronisation may hold the line for a while.
  const uint32_t timeoutMs = s.syncExchange ? 0 : kKeywordTimeoutMs;
  if (WriteTimed(port, keyword.data(), keyword.size(), timeoutMs) != 1) {
    const uint32_t code = lastError();
    if (code == ERR_TIMEOUT) {
      printNumber(Stream::Err, Msg::CannotConnect, s.portNumber);
      // The catalogue names only the port number: say which device, and
      // that the keyword did not get out.
      explainWaitFailure(port.path(), kErrorCounterTimeout);
    } else {
      printNumber(Stream::Err, Msg::WriteFileError, static_cast<int>(code));
      explainWaitFailure(port.path(), code);
      // A box that takes no -s may hang up at the keyword before the tool
      // is done writing it: the same advice as after a failed reopen.
      if (code == kErrorOperationAborted && s.satelliteMode) explainSatelliteNeedsMenu();
    }
    run.port.reset();
    return Step::Failed;
  }

  if (s.slowKeyword) {
    if (!SetSpeed(port, boxBaudRate(run.imageType))) return failSpeedChange(run, Msg::SlowKeywordReinitFailed);
    consoleWrite(Stream::Out, "\n\n");
    sleepMs(kSpeedSwitchPauseMs);
  }
  return Step::Continue;
}

}  // namespace padload
