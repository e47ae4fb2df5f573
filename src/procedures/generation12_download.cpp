#include "procedures/generation12_download.h"

#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/process/priority.h"
#include "procedures/image_patch.h"
#include "serial/timed_io.h"
#include "serial/xmodem_sender.h"

namespace padload {

namespace {

// Prints why a wait for the box failed and gives the port up.
int failWait(SerialPort& port) {
  const uint32_t code = lastError();
  printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
  explainWaitFailure(port.path(), code);
  port.close();
  return 1;
}

// A box that cancels the transfer says why in an "ERROR:" line, which the
// wait prints; it has nothing more to say after that, so the wait for its
// words has a limit.
constexpr uint32_t kCancelReasonTimeoutMs = 5000;

// After the box cancelled: reads and shows its reason. The run has failed
// whatever it says.
int readCancelReason(SerialPort& port) {
  if (WaitFor(port, "finished!", kCancelReasonTimeoutMs) == 1 || lastError() == ERR_TIMEOUT) return 1;
  return failWait(port);
}

// Sends the image as checked, or a copy patched to carry the box's id.
int sendImage(const ProcedureArgs& args) {
  if (!args.patchFlag) return XmodemSendImage(args.port, args.image);
  uint32_t length = 0;
  if (loadAndPatchImage(args.image, args.imageId, length) != 0) return 1;
  return XmodemSendBuffer(args.port, length);
}

}  // namespace

int Generation12Download(const ProcedureArgs& args) {
  SerialPort& port = args.port;
  // The oldest of these boxes lose blocks when the tool is slow to answer;
  // the old priority comes back on every way out.
  const PriorityRaise priority(args.rowFlag == 1);

  // The box announces when it is ready to receive; it may take its time.
  if (WaitFor(port, "Now start download", 0) != 1) return failWait(port);
  setLastError(0);
  if (sendImage(args) != 0) return lastError() == ERR_BOX_CANCELLED ? readCancelReason(port) : 1;

  printLine(Stream::Out, Msg::Done);
  printText(Stream::Out, Msg::ProgrammingFlash);
  // Programming the flash takes as long as it takes; the box says when.
  if (WaitFor(port, "finished!", 0, kQuietFlashNoticeMs) != 1) return failWait(port);
  printLine(Stream::Out, Msg::Done);
  return 0;
}

}  // namespace padload
