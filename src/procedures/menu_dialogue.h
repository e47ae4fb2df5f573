#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "platform/port/serial_port.h"
#include "serial/timed_io.h"

namespace padload {

// The steps every menu bootloader procedure shares. Each failing step has
// printed its message and closed the port when it returns false.

// Waits without limit for the menu's "choice!:" (or "file:", or
// "finished!"); a failed wait prints "WaitFor error" with its code. The
// quiet-wait notice names `likelyCause` where the run knows one.
bool awaitBoxText(SerialPort& port, const char* text, uint32_t quietNoticeMs = kQuietBoxNoticeMs,
                  const std::string& likelyCause = {});
// The menu runs at 115200 baud; a port that cannot be set closes silently.
bool switchToMenuSpeed(SerialPort& port);
// Sends a menu answer or a record with a one-second write time-out; a
// failed write prints "WriteFile error" with its code.
bool sendToBox(SerialPort& port, std::span<const uint8_t> bytes);
bool sendMenuAnswer(SerialPort& port, char answer);
// Refuses a payload larger than the bootloader takes: the three lines, the
// answer "1" that starts the box's old application, port closed. False
// when the payload fits.
bool refuseOversizedImage(SerialPort& port, uint32_t imageSize, uint32_t limit, const char* bootloaderName);
// After "file:": the pause the box needs, then "Start download ...".
void announceDownload();
// The end of a failed block or compressed transfer: its message, port closed.
void reportFailedTransfer(SerialPort& port, uint32_t code);
// After a stream: waits without limit for the box's word that it has
// programmed its flash (announced to the operator after
// kQuietFlashNoticeMs). A box that stops the transfer only now, its STOP
// having come after the tool's last byte, is reported as in the stream;
// with BoxStop::Ignored the wait goes on through it.
bool awaitAfterStream(SerialPort& port, const char* text, BoxStop stop = BoxStop::EndsWait,
                      const std::string& likelyCause = {});
// After the image: "Done!", "Programming the flash memory...", the wait for
// "finished!" and "Done!" again.
bool awaitFlashProgrammed(SerialPort& port, BoxStop stop = BoxStop::EndsWait);

// The bootloader's menu answers.
inline constexpr char kMenuStartApplication = '1';
inline constexpr char kMenuDatedImage = '2';
inline constexpr char kMenuPackedImage = '3';
inline constexpr char kMenuCompressedImage = '7';

inline constexpr uint32_t kMenuWriteTimeoutMs = 1000;
inline constexpr uint32_t kMenuPauseMs = 500;

}  // namespace padload
