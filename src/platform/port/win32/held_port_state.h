#pragma once
// What the Win32 port must put back on the device it holds, in a form the
// console control handler can use: plain data, restored with system calls
// only. The functions that take it are in platform/port/held_port.h.

#include <windows.h>

namespace padload {

struct HeldPortState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DCB settings{};             // the line settings found at open
  COMMTIMEOUTS timeouts{};    // the time-outs found at open
};

// Nothing for InterruptsBlocked to put back: the control handler is kept
// away by a lock.
struct InterruptMask {};

}  // namespace padload
