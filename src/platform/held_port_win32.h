#pragma once
// What the Win32 port must put back on the device it holds, in a form the
// console control handler can use: plain data, restored with system calls
// only.

#include <windows.h>

namespace padload {

struct HeldPortState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  DCB settings{};             // the line settings found at open
  COMMTIMEOUTS timeouts{};    // the time-outs found at open
};

// Puts the device back as it was found: line settings and time-outs. The
// handle stays open.
void restoreHeldPort(const HeldPortState& state);

// The port the control handler restores and releases (one at a time: the
// tool holds one port). Call both inside an InterruptsBlocked scope.
void registerHeldPort(const HeldPortState& state);
void unregisterHeldPort(HANDLE handle);

// Keeps the control handler away from the held port for its lifetime, so
// that it never sees a port half set up or half given back; a Ctrl-C that
// arrives meanwhile is handled at the end.
class InterruptsBlocked {
public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;
};

}  // namespace padload
