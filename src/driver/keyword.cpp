#include <string>

#include "common/line_constants.h"
#include "messages/messages.h"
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

int errorCode() { return static_cast<int>(lastError()); }

}  // namespace

Step sendKeyword(RunState& run) {
  RunSettings& s = run.settings;
  if (!s.sendKeyword) return Step::Continue;
  SerialPort& port = *run.port;

  if (s.slowKeyword) {
    if (!SetSpeed(port, kSlowKeywordBaud)) {
      run.port.reset();
      printCode(Stream::Err, Msg::SlowKeywordInitFailed, errorCode());
      return Step::Failed;
    }
    consoleWrite(Stream::Out, "\n\n");
    sleepMs(kSpeedSwitchPauseMs);
  }

  const std::string& keyword = s.packetLoader ? s.loaderKeyword : s.accessKeyword;
  // A box reached by echo synchronisation may hold the line for a while.
  const uint32_t timeoutMs = s.syncExchange ? 0 : kKeywordTimeoutMs;
  if (WriteTimed(port, keyword.data(), keyword.size(), timeoutMs) != 1) {
    if (lastError() == ERR_TIMEOUT)
      printNumber(Stream::Err, Msg::CannotConnect, s.portNumber);
    else
      printNumber(Stream::Err, Msg::WriteFileError, errorCode());
    run.port.reset();
    return Step::Failed;
  }

  if (s.slowKeyword) {
    if (!SetSpeed(port, boxBaudRate(run.imageType))) {
      run.port.reset();
      printCode(Stream::Err, Msg::SlowKeywordReinitFailed, errorCode());
      return Step::Failed;
    }
    consoleWrite(Stream::Out, "\n\n");
    sleepMs(kSpeedSwitchPauseMs);
  }
  return Step::Continue;
}

}  // namespace padload
