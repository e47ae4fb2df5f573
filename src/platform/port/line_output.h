#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/port/quiet_wait.h"
#include "platform/port/serial_port.h"

namespace padload {

// The sending side of a device, in the small steps a counted write is made
// of. A write is over when its bytes have left on the line, not when the
// device's buffer took them: the POSIX port answers these with write(),
// poll(), TIOCOUTQ and tcflush(); the test line models a buffer that
// empties at the line's byte rate.
//
// Every step that fails leaves the reason in `code`: kErrorOperationAborted
// when the line hung up, otherwise the system's error number.
class LineOutput {
public:
  virtual ~LineOutput() = default;
  // Hands bytes to the device's output buffer without waiting; returns how
  // many it took (0 when the buffer is full) or -1.
  virtual long offer(const uint8_t* bytes, size_t size, uint32_t& code) = 0;
  // Sleeps until the buffer has room again or `ms` passed (kForever: no
  // limit). False when the line hung up meanwhile.
  static constexpr uint32_t kForever = UINT32_MAX;
  virtual bool awaitRoom(uint32_t ms, uint32_t& code) = 0;
  // Bytes handed over and not yet sent, or -1.
  virtual long queued(uint32_t& code) = 0;
  // Sleeps `ms`, ending early only when the line hangs up (false then).
  virtual bool pause(uint32_t ms, uint32_t& code) = 0;
  // Drops what is still queued.
  virtual void dropQueued() = 0;
  // Ends a hand-over the device has not finished (an overlapped write the
  // driver is still taking bytes from, which offer() reported as 0 taken)
  // and returns how many of its bytes the device took: they are queued or
  // sent now. A device whose offer() takes bytes at once has none.
  virtual size_t endHandOver() { return 0; }
  virtual uint32_t nowMs() = 0;
  // Bits per second on the line (0 when not known).
  virtual uint32_t baudRate() = 0;
  // Bytes the device may still be sending once queued() says 0: a UART's
  // transmit FIFO or a USB adapter's buffer, which no count shows. None on a
  // device without one (a pseudo-terminal).
  virtual uint32_t unseenBytes() { return 0; }
};

// What a UART or USB adapter may hold beyond the counted queue: the deepest
// common transmit FIFO.
inline constexpr uint32_t kTransmitFifoBytes = 64;

// How long `bytes` bytes take on the line at `baudRate` (ten bits a byte;
// the slowest speed the tool uses when the rate is not known), rounded up
// to the next millisecond and at least 1 ms: every caller waits with it for
// bytes to be out, and a wait that ends early counts bytes still on the
// line as gone. Plain arithmetic: safe in a signal handler.
uint32_t lineTimeMs(uint32_t baudRate, uint64_t bytes);

// Writes `size` bytes under the write time-out rule: with a time-out
// (perByteMs or constantMs set) it gives up after size * perByteMs +
// constantMs, drops what is still queued and fails with
// kErrorCounterTimeout; without one it waits until every byte is out.
// `sent` is the number of bytes that left on the line either way. A write
// without a time-out gives `stall`'s notice when no byte moves for long.
// With a `watch` (a stream's quiet time, which runs across its writes) the
// write, limited or not, tells the watch each moment a byte moves and gives
// the watch's notice when it is due, also in the middle of the write; the
// end of a write cut short by its time-out is then no sign by itself.
bool writeCounted(LineOutput& out, const uint8_t* bytes, size_t size, const WriteTimeouts& timeouts, size_t& sent,
                  const WriteStallNotice& stall = {}, QuietWait* watch = nullptr);

// Waits up to `limitMs` for the output buffer to empty, then drops what is
// left: bytes written for the current settings never go out under others.
// Once the buffer is empty it also gives the device's unseen bytes their
// time on the line. Call it before any change of speed or parity and before
// the settings found at open are put back.
void drainOrDrop(LineOutput& out, uint32_t limitMs);

}  // namespace padload
