#include "procedures/generation12_download.h"

#include "messages/messages.h"
#include "platform/last_error.h"
#include "platform/priority.h"
#include "procedures/image_patch.h"
#include "serial/timed_io.h"
#include "serial/xmodem_sender.h"

namespace padload {

namespace {

// Prints why a wait for the box failed and gives the port up.
int failWait(SerialPort& port) {
  printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(lastError()));
  port.close();
  return 1;
}

// Sends the image as stored, or a copy patched to carry `imageId`.
int sendImage(SerialPort& port, const std::string& imagePath, uint32_t imageId, bool patchFlag) {
  if (!patchFlag) return XmodemSendFile(port, imagePath);
  uint32_t length = 0;
  if (LoadAndPatchImage(imagePath, imageId, length) != 0) return 1;
  return XmodemSendBuffer(port, length);
}

}  // namespace

int Generation12Download(SerialPort& port, const std::string& imagePath, uint32_t /*imageSize*/, uint32_t imageId,
                         int /*fifth*/, bool /*compressedFlag*/, bool /*compressHere*/, int /*transferSpeed*/,
                         bool patchFlag, int rowFlag) {
  // The oldest of these boxes lose blocks when the tool is slow to answer;
  // the old priority comes back on every way out.
  const PriorityRaise priority(rowFlag == 1);

  // The box announces when it is ready to receive; it may take its time.
  if (WaitFor(port, "Now start download", 0) != 1) return failWait(port);
  if (sendImage(port, imagePath, imageId, patchFlag) != 0) return 1;

  printLine(Stream::Out, Msg::Done);
  printText(Stream::Out, Msg::ProgrammingFlash);
  // Programming the flash takes as long as it takes; the box says when.
  if (WaitFor(port, "finished!", 0) != 1) return failWait(port);
  printLine(Stream::Out, Msg::Done);
  return 0;
}

}  // namespace padload
