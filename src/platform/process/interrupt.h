#pragma once
#include <string_view>

namespace padload {

// Makes SIGINT, SIGTERM and SIGHUP end the program cleanly: a serial port
// that is open at that moment gets its settings, low-latency flags,
// exclusive flag and lock back, `interruptedLine` is printed on standard
// error, and the program ends with 128 + the signal number. With no port
// open it just ends with that status. SIGPIPE is ignored. A signal that was
// ignored when the program started (nohup, a background job) stays ignored.
// Call once, early; the line is copied (it is cut at 255 bytes).
void installInterruptHandlers(std::string_view interruptedLine);

// Held while a transfer's blocks are flowing: an interrupt then first sends
// the receiver two CAN bytes, so the box stops its transfer at once instead
// of waiting for blocks that never come.
class CancelOnInterrupt {
public:
  CancelOnInterrupt();
  ~CancelOnInterrupt();
  CancelOnInterrupt(const CancelOnInterrupt&) = delete;
  CancelOnInterrupt& operator=(const CancelOnInterrupt&) = delete;
};

}  // namespace padload
