#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/port/serial_port.h"

namespace padload {

// Sends `count` bytes; 1 when all are out, 0 on failure or when timeoutMs
// (0: no limit) has passed (ERR_TIMEOUT).
int WriteTimed(SerialPort& port, const void* bytes, size_t count, uint32_t timeoutMs);

// How long a wait without a limit hears nothing before it tells the
// operator (and then every few minutes). Longer than any pause a healthy
// box makes there: its answers come within a second or two, and
// programming or erasing its flash takes a few seconds more.
inline constexpr uint32_t kQuietBoxNoticeMs = 20000;
inline constexpr uint32_t kQuietFlashNoticeMs = 30000;

// Whether the box's "STOP" ends a wait: it does in the waits after a stream
// the box may stop, since its STOP can come after the tool's last byte.
enum class BoxStop { Ignored, EndsWait };

// Collects the box's text until `text` appears (1), or fails (0) with
// ERR_BOX_ERROR after an "ERROR:" line (printed), ERR_BOX_STOP when the box
// sends "STOP" before either (with BoxStop::EndsWait), ERR_RX_FULL,
// ERR_TIMEOUT or the read's own code. timeoutMs 0: no limit; the operator
// then hears after quietNoticeMs without a byte from the box what the tool
// waits for, and `likelyCause` first where the run knows one.
int WaitFor(SerialPort& port, const char* text, uint32_t timeoutMs, uint32_t quietNoticeMs = kQuietBoxNoticeMs,
            BoxStop stop = BoxStop::Ignored, const std::string& likelyCause = {});

// The box's words in `text`: from its error mark ("ERROR:") where there is
// one, otherwise from the start, to the end of that line; printable
// characters only, at most kBoxWordsMax of them.
inline constexpr size_t kBoxWordsMax = 120;
std::string BoxWords(std::string_view text);

// One byte within timeoutMs (0: no limit). False without setting a code when
// the time ran out; false with the read's code when the read failed.
bool ReadByteTimed(SerialPort& port, uint8_t& byte, uint32_t timeoutMs);

// The same wait, telling a time-out apart from a failed read (whose code is
// then in lastError()).
enum class ByteWait { Arrived, TimedOut, Failed };
ByteWait waitForByte(SerialPort& port, uint8_t& byte, uint32_t timeoutMs);

}  // namespace padload
