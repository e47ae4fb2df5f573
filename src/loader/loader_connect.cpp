#include "loader/loader_connect.h"

#include <string_view>

#include "loader/packet_framing.h"
#include "messages/messages.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

constexpr std::string_view kLoaderWord = "loadimage";
constexpr int kKeywordSends = 10;
constexpr uint32_t kAnswerTimeoutMs = 1000;
// The box's greeting after the prelude byte is over once the line has been
// quiet this long.
constexpr uint32_t kQuietLineMs = 300;
constexpr uint8_t kLoaderReached = 0x01;
constexpr uint8_t kPrelude = 0xFF;
constexpr uint8_t kVersionRequest = 0x03;

}  // namespace

bool sendLoaderKeyword(SerialPort& port, ImageKind kind) {
  for (int send = 0; send < kKeywordSends; ++send) {
    if (WriteTimed(port, kLoaderWord.data(), kLoaderWord.size(), kLoaderWriteTimeoutMs) != 1) return false;
    // The boot image loader takes the keyword without a word back.
    if (kind == ImageKind::B) return true;
    // Other bytes (the rest of a greeting, line noise) are passed over.
    uint8_t byte = 0;
    for (;;) {
      const ByteWait wait = waitForByte(port, byte, kAnswerTimeoutMs);
      if (wait == ByteWait::Failed) return false;
      if (wait == ByteWait::TimedOut) break;
      if (byte == kLoaderReached) {
        printLine(Stream::Out, Msg::BootloaderAccessed);
        return true;
      }
    }
  }
  setLastError(ERR_TIMEOUT);
  return false;
}

bool queryLoaderVersion(SerialPort& port, uint32_t& versionCode) {
  WriteTimed(port, &kPrelude, 1, kLoaderWriteTimeoutMs);
  uint8_t byte = 0;
  for (;;) {
    const ByteWait wait = waitForByte(port, byte, kQuietLineMs);
    if (wait == ByteWait::Failed) return false;
    if (wait == ByteWait::TimedOut) break;
  }
  if (WriteTimed(port, &kVersionRequest, 1, kLoaderWriteTimeoutMs) != 1) return false;
  uint32_t code = 0;
  for (int i = 0; i < 4; ++i) {
    const ByteWait wait = waitForByte(port, byte, kAnswerTimeoutMs);
    if (wait == ByteWait::Failed) return false;
    if (wait == ByteWait::TimedOut) {
      setLastError(ERR_TIMEOUT);
      return false;
    }
    code = (code << 8) | byte;
  }
  versionCode = code;
  return true;
}

}  // namespace padload
