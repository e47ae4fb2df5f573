#pragma once
// What the POSIX port must put back on the device it holds, in a form the
// interrupt handler can use: plain data, restored with system calls only.

#include <linux/serial.h>
#include <signal.h>
#include <termios.h>

namespace padload {

struct HeldPortState {
  int fd = -1;
  termios settings{};        // the terminal settings found at open
  bool serialSaved = false;  // the serial flags below were changed at open
  serial_struct serial{};    // the serial flags found at open
};

// Puts the device back as it was found: terminal settings, serial flags,
// exclusive flag, lock. Async-signal-safe; the descriptor stays open.
void restoreHeldPort(const HeldPortState& state);

// The port the interrupt handler restores (one at a time: the tool holds
// one port). Call both with interrupts blocked (InterruptsBlocked).
void registerHeldPort(const HeldPortState& state);
void unregisterHeldPort(int fd);

// Holds SIGINT, SIGTERM and SIGHUP back for its lifetime in this thread, so
// that the handler never sees a port half set up or half given back; one
// that arrives meanwhile is delivered at the end.
class InterruptsBlocked {
public:
  InterruptsBlocked();
  ~InterruptsBlocked();
  InterruptsBlocked(const InterruptsBlocked&) = delete;
  InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
  sigset_t previous_{};
};

}  // namespace padload
