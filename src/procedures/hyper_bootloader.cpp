/*
 * Sends an image through the hyper bootloader once the menu bootloader has started it. The steps
 * run in order: move to menu speed, send blanks until it names itself, send the type byte, stream
 * the packed image and wait for "finished.\n". While the box stays silent, a quiet-wait notice
 * reaches the operator. Every failure prints, closes the port and returns 1.
 */
#include "procedures/hyper_bootloader.h"

#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/error_codes.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "procedures/block_transfer.h"
#include "procedures/menu_dialogue.h"
#include "serial/timed_io.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

int SendViaHyperBootloader(SerialPort& port, std::span<const uint8_t> image, uint8_t typeByte,
                           const std::string& likelyCause) {
  printLine(Stream::Out, Msg::StartDownload);
  if (!switchToMenuSpeed(port)) return 1;

  // The hyper bootloader starts in its own time; a blank now and then
  // tells it that the tool is there. It answers with its name.
  const uint8_t blank = ' ';
  QuietWait quiet(nowMs(), kQuietBoxNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::HyperBootloader));
  // Each blank waits kHyperWakeUpWaitMs for the name. A timeout only means the hyper bootloader
  // has not started yet, so another blank follows after the quiet-wait check; any other wait error
  // ends the run.
  for (;;) {
    if (!sendToBox(port, {&blank, 1})) return 1;
    if (WaitFor(port, "hyperboot\n", kHyperWakeUpWaitMs) == 1) break;
    const uint32_t code = lastError();
    if (code == ERR_TIMEOUT) {
      quiet.check(nowMs());
      continue;
    }
    printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
    explainWaitFailure(port.path(), code);
    port.close();
    return 1;
  }

  if (!sendToBox(port, {&typeByte, 1})) return 1;
  if (SendFileInBlocks(port, image, {.showProgress = true, .packBytes = true}) != 1) {
    reportFailedTransfer(port, lastError());
    return 1;
  }
  printLine(Stream::Out, Msg::Done);
  printText(Stream::Out, Msg::ProgrammingFlash);
  if (!awaitAfterStream(port, "finished.\n", BoxStop::EndsWait, likelyCause)) return 1;
  printLine(Stream::Out, Msg::Done);
  return 0;
}

}  // namespace padload
