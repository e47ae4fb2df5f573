#include "serial/timed_io.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/console/console.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "common/buffers.h"
#include "messages/notes.h"
#include "common/run_watch.h"
#include "serial/quiet_wait_notice.h"

namespace padload {

namespace {

// How long to block before the next read: until just past the deadline
// (a deadline has passed only when the elapsed time is strictly greater), or
// without limit.
uint32_t waitBudget(uint32_t timeoutMs, uint32_t elapsedMs) {
  if (timeoutMs == 0) return SerialPort::kWaitForever;
  return elapsedMs > timeoutMs ? 0 : timeoutMs - elapsedMs + 1;
}

// Position of `needle` in bytes [from, size) of `hay`, or npos. The box's
// text is searched as bytes: a stray NUL (line noise at power-on) must not
// hide a prompt that follows it.
size_t findBytes(const uint8_t* hay, size_t size, size_t from, std::string_view needle) {
  if (from >= size || needle.size() > size - from) return std::string_view::npos;
  return std::string_view(reinterpret_cast<const char*>(hay), size).find(needle, from);
}

constexpr std::string_view kBoxErrorMark = "ERROR:";
constexpr std::string_view kBoxStopMark = "STOP";

}  // namespace

int WriteTimed(SerialPort& port, const void* bytes, size_t count, uint32_t timeoutMs) {
  const uint32_t start = nowMs();
  const auto* next = static_cast<const uint8_t*>(bytes);
  size_t left = count;
  for (;;) {
    size_t written = 0;
    // A write cut short by the port's write time-out is a partial write:
    // the rest goes out in the next call.
    if (!port.write(next, left, written) && lastError() != kErrorCounterTimeout) return 0;
    // Lateness wins over completion: bytes that went out after the deadline
    // do not make the write a success.
    if (timeoutMs != 0 && elapsedSince(start) > timeoutMs) {
      setLastError(ERR_TIMEOUT);
      return 0;
    }
    next += written;
    left -= written;
    if (left == 0) return 1;
  }
}

int WaitFor(SerialPort& port, const char* text, uint32_t timeoutMs, uint32_t quietNoticeMs, BoxStop stop,
            const std::string& likelyCause) {
  uint8_t* buffer = receiveBuffer();
  size_t collected = 0;
  size_t errorAt = std::string_view::npos;  // where the box's "ERROR:" starts
  std::string_view target = text;

  const uint32_t start = nowMs();
  QuietWait quiet(start, quietNoticeMs,
                  timeoutMs == 0 ? quietWaitNotice(port.path(), QuietWaitSubject::BoxText, text, likelyCause) : nullptr);
  long got = port.read(buffer, kReceiveCapacity);
  if (got < 0) return 0;
  for (;;) {
    const uint32_t elapsed = timeoutMs != 0 ? elapsedSince(start) : 0;
    collected += static_cast<size_t>(got);
    buffer[collected] = 0;
    if (collected == kReceiveCapacity) {
      setLastError(ERR_RX_FULL);
      return 0;
    }

    const bool boxError = errorAt != std::string_view::npos;
    const size_t found = findBytes(buffer, collected, boxError ? errorAt : 0, target);
    if (!boxError && stop == BoxStop::EndsWait) {
      // A STOP ends the wait unless the awaited text or an error line came
      // before it.
      const size_t stopAt = findBytes(buffer, collected, 0, kBoxStopMark);
      if (stopAt < found && stopAt < findBytes(buffer, collected, 0, kBoxErrorMark)) {
        watchBoxWords(kBoxStopMark);
        setLastError(ERR_BOX_STOP);
        return 0;
      }
    }
    if (found != std::string_view::npos) {
      if (!boxError) return 1;
      // The box's error line is complete: show it to the operator as text.
      consolePrintf(Stream::Out, "\n\n%s\n\n", reinterpret_cast<const char*>(buffer + errorAt));
      watchBoxWords(BoxWords({reinterpret_cast<const char*>(buffer + errorAt), collected - errorAt}));
      setLastError(ERR_BOX_ERROR);
      return 0;
    }
    if (!boxError) {
      errorAt = findBytes(buffer, collected, 0, kBoxErrorMark);
      // From now on only the end of the box's error line is awaited.
      if (errorAt != std::string_view::npos) target = "\n";
    }

    if (timeoutMs != 0 && elapsed > timeoutMs) {
      setLastError(ERR_TIMEOUT);
      return 0;
    }
    if (got > 0) {
      quiet.progressed(nowMs());
    } else {
      port.waitReadable(std::min(waitBudget(timeoutMs, elapsedSince(start)), quiet.untilDueMs(nowMs())));
      quiet.check(nowMs());
    }
    got = port.read(buffer + collected, kReceiveCapacity - collected);
    if (got < 0) return 0;
  }
}

std::string BoxWords(std::string_view text) {
  size_t from = text.find(kBoxErrorMark);
  if (from == std::string_view::npos) from = 0;
  std::string words;
  for (size_t i = from; i < text.size() && words.size() < kBoxWordsMax; ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      if (words.empty()) continue;
      break;
    }
    if (c >= ' ' && c < 127) words += c;
  }
  return words;
}

ByteWait waitForByte(SerialPort& port, uint8_t& byte, uint32_t timeoutMs) {
  const uint32_t start = nowMs();
  for (;;) {
    const long got = port.read(&byte, 1);
    if (got < 0) return ByteWait::Failed;
    if (got == 1) return ByteWait::Arrived;
    const uint32_t elapsed = elapsedSince(start);
    if (timeoutMs != 0 && elapsed > timeoutMs) return ByteWait::TimedOut;
    port.waitReadable(waitBudget(timeoutMs, elapsed));
  }
}

bool ReadByteTimed(SerialPort& port, uint8_t& byte, uint32_t timeoutMs) {
  return waitForByte(port, byte, timeoutMs) == ByteWait::Arrived;
}

}  // namespace padload
