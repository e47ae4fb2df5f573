#include "common/line_constants.h"
#include "serial/stop_box.h"

#include <cstring>

#include "messages/messages.h"
#include "messages/notes.h"
#include "platform/last_error.h"
#include "common/buffers.h"
#include "serial/open_port.h"
#include "serial/timed_io.h"
#include "serial/xmodem_sender.h"

namespace padload {

namespace {

// A box that asks for its image is given a tiny image it will reject: a
// length of 401 and filler bytes, four XMODEM blocks in all.
constexpr uint32_t kDummyTransferLength = 400;
constexpr size_t kDummyBlocksEnd = 512;
constexpr uint8_t kDummyFill = 0x12;

// The bootloader menu's restart choice.
constexpr char kRestartKey[] = "1";
constexpr uint32_t kRestartKeyTimeoutMs = 1000;

void stopPromptingBox(SerialPort& port) {
  if (WaitFor(port, "Now start download", 0) != 1) {
    const uint32_t code = lastError();
    printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
    explainWaitFailure(port.path(), code);
    return;
  }
  uint8_t* dummy = transferBuffer();
  const uint8_t lengthField[4] = {0x00, 0x00, 0x01, 0x91};
  std::memcpy(dummy, lengthField, sizeof lengthField);
  // The last block also carries the bytes up to 512; fill them alike.
  std::memset(dummy + sizeof lengthField, kDummyFill, kDummyBlocksEnd - sizeof lengthField);
  XmodemSendBuffer(port, kDummyTransferLength);
}

void stopMenuBox(SerialPort& port) {
  // The menu may be listening at either speed.
  if (!SetSpeed(port, kBoxBaud)) return;
  WriteTimed(port, kRestartKey, 1, kRestartKeyTimeoutMs);
  if (!SetSpeed(port, kFirstGenerationBaud)) return;
  WriteTimed(port, kRestartKey, 1, kRestartKeyTimeoutMs);
}

}  // namespace

void StopBox(SerialPort& port, bool promptMode) {
  if (promptMode)
    stopPromptingBox(port);
  else
    stopMenuBox(port);
}

}  // namespace padload
