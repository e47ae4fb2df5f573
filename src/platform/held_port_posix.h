#pragma once
// What the POSIX port must put back on the device it holds, in a form the
// interrupt handler can use: plain data, restored with system calls only.

#include <linux/serial.h>
#include <signal.h>
#include <termios.h>

#include <cstdint>

namespace padload {

struct HeldPortState {
  int fd = -1;
  termios settings{};        // the terminal settings found at open
  bool serialSaved = false;  // the serial flags below were changed at open
  serial_struct serial{};    // the serial flags found at open
  uint32_t baudRate = 0;     // the line's speed when the port was registered
  uint32_t unseenBytes = 0;  // what the device's FIFO may hold beyond TIOCOUTQ
};

// Puts the device back as it was found: terminal settings, serial flags,
// exclusive flag, lock. Async-signal-safe; the descriptor stays open.
void restoreHeldPort(const HeldPortState& state);

// The port the interrupt handler restores (one at a time: the tool holds
// one port). Call both with interrupts blocked (InterruptsBlocked).
void registerHeldPort(const HeldPortState& state);
void unregisterHeldPort(int fd);
// The held port's line now runs at `baudRate`: the handler lets the FIFO
// empty at that speed before it puts the old settings back.
void noteHeldPortSpeed(int fd, uint32_t baudRate);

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
