// Ending the program on Ctrl-C, Ctrl-Break and the console's closing
// without leaving the serial port at our settings.
//
// Windows calls the control handler on a thread of its own while the
// program's thread goes on. The handler first takes the lock that guards
// the held port's record (so the port is never half set up or half given
// back), then suspends the thread that uses the port, so that no read or
// write of it runs while the handler puts the port back. From then on it
// makes system calls only: the suspended thread may hold a lock of the C
// runtime or the heap, so the handler allocates nothing, prints nothing
// through stdio and ends the process with TerminateProcess rather than
// running the exit handlers.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "platform/port/held_port.h"
#include "platform/process/interrupt.h"
#include "platform/port/line_output.h"
#include "platform/files/status_output.h"

namespace padload {

namespace {

// Two CANs make an XMODEM receiver give up the transfer at once.
constexpr unsigned char kCancelBytes[] = {0x18, 0x18};
// The time the cancel bytes get to leave at the transfer's speed before
// the settings change back.
constexpr DWORD kCancelDrainMs = 500;

// The exit statuses of the Linux build: 128 + SIGINT for Ctrl-C and
// Ctrl-Break, 128 + SIGHUP when the console goes away.
constexpr UINT kInterruptedStatus = 130;
constexpr UINT kHungUpStatus = 129;

constexpr size_t kMaxLineLength = 255;

SRWLOCK gHeldLock = SRWLOCK_INIT;
HeldPortState gHeld;
bool gHolding = false;  // under gHeldLock
HANDLE gPortThread = nullptr;  // the thread that registered the port
std::atomic<int> gCancelHolders{0};
// The interrupted line with a line feed before it (it may follow a progress
// line or an echoed ^C) and after it.
char gLine[kMaxLineLength + 2];
DWORD gLineLength = 0;

// Sends the cancel bytes and waits, bounded, until they are out. Under CTS
// flow control held low they may never go: then they are dropped.
void sendCancel(HANDLE port) {
  COMMTIMEOUTS timeouts{MAXDWORD, 0, 0, 0, kCancelDrainMs};
  SetCommTimeouts(port, &timeouts);
  OVERLAPPED io{};
  io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (io.hEvent == nullptr) return;
  DWORD sent = 0;
  if (!WriteFile(port, kCancelBytes, sizeof kCancelBytes, &sent, &io) && GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(io.hEvent, kCancelDrainMs) != WAIT_OBJECT_0) {
      CancelIoEx(port, &io);
    }
    GetOverlappedResult(port, &io, &sent, TRUE);
  }
  CloseHandle(io.hEvent);
}

UINT statusFor(DWORD event) {
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? kInterruptedStatus : kHungUpStatus;
}

BOOL WINAPI onControl(DWORD event) {
  AcquireSRWLockExclusive(&gHeldLock);
  if (gHolding) {
    if (gPortThread != nullptr) SuspendThread(gPortThread);
    const HANDLE port = gHeld.handle;
    // A wait or transfer the suspended thread left pending ends here.
    CancelIoEx(port, nullptr);
    if (gCancelHolders.load() > 0) sendCancel(port);
    // What an interrupted write left queued is worthless now, and would go
    // out at the restored speed as garbage.
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(port, &errors, &status) && status.cbOutQue > 0) PurgeComm(port, PURGE_TXABORT | PURGE_TXCLEAR);
    // The last bytes in the device's FIFO leave at the speed they were
    // written for, not at the restored one.
    DCB now{};
    now.DCBlength = sizeof now;
    if (GetCommState(port, &now)) Sleep(lineTimeMs(now.BaudRate, kTransmitFifoBytes));
    restoreHeldPort(gHeld);
    CloseHandle(port);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), gLine, gLineLength, &written, nullptr);
  }
  writeInterruptedStatusEvent(static_cast<int>(statusFor(event)));
  TerminateProcess(GetCurrentProcess(), statusFor(event));
  return TRUE;
}

}  // namespace

void restoreHeldPort(const HeldPortState& state) {
  DCB settings = state.settings;
  SetCommState(state.handle, &settings);
  COMMTIMEOUTS timeouts = state.timeouts;
  SetCommTimeouts(state.handle, &timeouts);
}

void registerHeldPort(const HeldPortState& state) {
  gHeld = state;
  if (gPortThread != nullptr) CloseHandle(gPortThread);
  gPortThread = nullptr;
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &gPortThread, THREAD_SUSPEND_RESUME,
                  FALSE, 0);
  gHolding = true;
}

void unregisterHeldPort(HANDLE handle) {
  if (gHolding && gHeld.handle == handle) gHolding = false;
}

// Scopes nest (closing a port whose opening failed), the lock does not.
thread_local int tBlockedDepth = 0;

InterruptsBlocked::InterruptsBlocked() {
  if (tBlockedDepth++ == 0) AcquireSRWLockExclusive(&gHeldLock);
}
InterruptsBlocked::~InterruptsBlocked() {
  if (--tBlockedDepth == 0) ReleaseSRWLockExclusive(&gHeldLock);
}

void installInterruptHandlers(std::string_view interruptedLine) {
  const size_t length = std::min(interruptedLine.size(), kMaxLineLength);
  gLine[0] = '\n';
  std::memcpy(gLine + 1, interruptedLine.data(), length);
  gLine[length + 1] = '\n';
  gLineLength = static_cast<DWORD>(length + 2);
  // A process started with Ctrl-C ignored (a new process group) keeps it
  // ignored: Windows does not call handlers for an ignored Ctrl-C.
  SetConsoleCtrlHandler(onControl, TRUE);
}

CancelOnInterrupt::CancelOnInterrupt() { ++gCancelHolders; }
CancelOnInterrupt::~CancelOnInterrupt() { --gCancelHolders; }

}  // namespace padload
