/*
 * Holds the menu-dialogue steps the procedures share. Each wraps one wait, speed change or write;
 * on failure it prints the code and its explanation, closes the port and returns false, so callers
 * chain the steps with early returns. awaitAfterStream tells a late STOP apart from a failed wait.
 * refuseOversizedImage and reportFailedTransfer end a run, and awaitFlashProgrammed frames the
 * last wait with the operator's messages.
 */
#include "procedures/menu_dialogue.h"

#include "common/line_constants.h"
#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/clock.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/stream_report.h"
#include "serial/open_port.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

// Takes the error code before anything is printed, then explains it for this port's path and gives
// the port up.
void reportFailedWait(SerialPort& port) {
  const uint32_t code = lastError();
  printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
  explainWaitFailure(port.path(), code);
  port.close();
}

}  // namespace

bool awaitBoxText(SerialPort& port, const char* text, uint32_t quietNoticeMs, const std::string& likelyCause) {
  // A limit of 0 leaves the wait without a deadline, and BoxStop::Ignored keeps a "STOP" in the
  // box's text from ending it.
  if (WaitFor(port, text, 0, quietNoticeMs, BoxStop::Ignored, likelyCause) == 1) return true;
  reportFailedWait(port);
  return false;
}

bool awaitAfterStream(SerialPort& port, const char* text, BoxStop stop, const std::string& likelyCause) {
  if (WaitFor(port, text, 0, kQuietFlashNoticeMs, stop, likelyCause) == 1) return true;
  // A STOP found only now belongs to the stream just sent, so it gets the transfer report with
  // ERR_BOX_STOP rather than a wait error.
  if (lastError() == ERR_BOX_STOP)
    reportFailedTransfer(port, ERR_BOX_STOP);
  else
    reportFailedWait(port);
  return false;
}

bool switchToMenuSpeed(SerialPort& port) {
  if (SetSpeed(port, kBoxBaud)) return true;
  // No catalogue message covers this: the explanation is the only word.
  explainMenuSpeedFailed(port.path(), kBoxBaud, lastError());
  port.close();
  return false;
}

bool sendToBox(SerialPort& port, std::span<const uint8_t> bytes) {
  if (WriteTimed(port, bytes.data(), bytes.size(), kMenuWriteTimeoutMs) == 1) return true;
  const uint32_t code = lastError();
  printNumber(Stream::Err, Msg::WriteFileError, static_cast<int>(code));
  explainWaitFailure(port.path(), code);
  port.close();
  return false;
}

bool sendMenuAnswer(SerialPort& port, char answer) {
  const uint8_t byte = static_cast<uint8_t>(answer);
  return sendToBox(port, {&byte, 1});
}

bool refuseOversizedImage(SerialPort& port, uint32_t imageSize, uint32_t limit, const char* bootloaderName) {
  // The payload is the image size less its framing; an image size below 8
  // wraps to a huge payload and is refused too.
  const uint32_t payload = imageSize - 8;
  // Worked example: an imageSize of 0x1D0008 gives a payload of 0x1D0000, equal to
  // kGeneration2Limit, which fits. An imageSize of 4 wraps to 4294967292, which is larger than any
  // limit.
  if (payload <= limit) return false;
  consolePrintf(Stream::Err, "\n\nThe image size of %li bytes exceeds the limit of %li bytes \n",
                static_cast<long>(payload), static_cast<long>(limit));
  consolePrintf(Stream::Err, "supported by bootloader version %s!\n", bootloaderName);
  consoleWrite(Stream::Err, "Try to restart the application and abort.\n\n");
  // The answer "1" starts the box's old application before the port closes; the run has failed
  // whatever this write returns.
  WriteTimed(port, "1", 1, kMenuWriteTimeoutMs);
  port.close();
  return true;
}

void announceDownload() {
  sleepMs(kMenuPauseMs);
  printLine(Stream::Out, Msg::StartDownload);
}

void reportFailedTransfer(SerialPort& port, uint32_t code) {
  ReportTransferFailure(code);
  // Only codes that describe the port get the port explanation on top of the transfer message.
  if (isPortFailureCode(code)) explainWaitFailure(port.path(), code);
  port.close();
}

bool awaitFlashProgrammed(SerialPort& port, BoxStop stop) {
  printLine(Stream::Out, Msg::Done);
  printText(Stream::Out, Msg::ProgrammingFlash);
  // Programming takes as long as it takes; the box says when.
  if (!awaitAfterStream(port, "finished!", stop)) return false;
  printLine(Stream::Out, Msg::Done);
  return true;
}

}  // namespace padload
