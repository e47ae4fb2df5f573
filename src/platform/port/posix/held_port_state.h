#pragma once
// What the POSIX port must put back on the device it holds, in a form the
// interrupt handler can use: plain data, restored with system calls only.
// The functions that take it are in platform/port/held_port.h.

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
  int modemLines = -1;       // DTR and RTS as found at open (TIOCM_ bits); -1: none to put back
};

// How the backend asks a device for its modem lines (TIOCMGET, TIOCMBIS,
// TIOCMBIC): ioctl(), or, in tests, a model of a UART, which a
// pseudo-terminal is not. Async-signal-safe as long as the model is.
using ModemLineRequest = int (*)(int fd, unsigned long request, int* lines);
void setModemLineRequest(ModemLineRequest request);  // nullptr: ioctl()
int modemLineRequest(int fd, unsigned long request, int* lines);

// What InterruptsBlocked puts back: the signal mask it found.
using InterruptMask = sigset_t;

// The held port's line now runs at `baudRate`: the handler lets the FIFO
// empty at that speed before it puts the old settings back.
void noteHeldPortSpeed(int fd, uint32_t baudRate);

}  // namespace padload
