#pragma once
// What padstation's loop waits on, and how the operator's Ctrl-C and the
// like reach it. POSIX: descriptors waited on with poll, the signals
// written into a pipe by their handlers. Win32: event handles waited on
// with WaitForMultipleObjects, the console's control events set an event.

#include <cstdint>
#include <vector>

namespace padload {

// Something the loop can wait on: a descriptor (POSIX) or a handle (Win32).
using WaitToken = intptr_t;
inline constexpr WaitToken kNoWaitToken = -1;

struct WaitEntry {
  WaitToken token = kNoWaitToken;
  bool forWriting = false;  // POSIX: room to write; Win32: never used
  bool ready = false;       // set by waitForAny
};

// Waits until at least one entry is ready or `timeoutMs` has passed (-1:
// no limit) and marks those that are. False when the wait itself failed.
bool waitForAny(std::vector<WaitEntry>& entries, int timeoutMs);

// The station's signals: an interrupt (Ctrl-C, Ctrl-Break), a request to
// end (SIGTERM), a hang-up (SIGHUP, the console closed) and a resized
// terminal. A signal ignored when the station started stays ignored.
// Returns the signals its children are to have back at their default (the
// others, found ignored, they inherit ignored); empty on Win32.
std::vector<int> installStationSignals();
// Ready when a signal has arrived.
WaitToken stationSignalToken();
struct StationSignal {
  int number = 0;       // the signal's number (SIGINT 2, SIGHUP 1, SIGTERM 15): the exit status is 128 + it
  bool resized = false;  // the terminal's width may have changed
};
// Takes one signal that arrived; false when none is left.
bool takeStationSignal(StationSignal& signal);

}  // namespace padload
