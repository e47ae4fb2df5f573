#include "platform/process/station_signals.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace padload {

namespace {

// The console's control events and its resizes, queued for the loop; the
// event tells the loop that something is there.
HANDLE gSignalEvent = nullptr;
std::mutex gQueueLock;
std::deque<StationSignal> gQueue;

// The event is set exactly while something is queued.
void queue(StationSignal signal) {
  const std::lock_guard<std::mutex> hold(gQueueLock);
  gQueue.push_back(signal);
  SetEvent(gSignalEvent);
}

// Windows runs this on a thread of its own. Ctrl-C and Ctrl-Break are the
// interrupt (the exit status 130, as on Linux); the console's closing, a
// log-off or a shutdown the hang-up (129). The updates share the station's
// console, so the console tells each of them too: they give their ports
// back while the station records their boxes. After the closing event
// Windows ends the process once the handler returns: the handler waits, so
// that the station ends itself when its updates are done (Windows allows
// it some seconds).
BOOL WINAPI onControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      queue(StationSignal{2, false});
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      queue(StationSignal{1, false});
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

// A console resized comes as an input record: a thread of its own reads
// the console's input for it (the station reads nothing else there; its
// updates read their answers from their pipes).
// The console's input mode as the station found it, put back at its end.
HANDLE gInput = nullptr;
DWORD gFoundInputMode = 0;
void restoreInputMode() { SetConsoleMode(gInput, gFoundInputMode); }

void watchResizes(HANDLE input) {
  INPUT_RECORD records[16];
  DWORD count = 0;
  while (ReadConsoleInputW(input, records, 16, &count)) {
    for (DWORD i = 0; i < count; ++i)
      if (records[i].EventType == WINDOW_BUFFER_SIZE_EVENT) queue(StationSignal{0, true});
  }
}

}  // namespace

bool waitForAny(std::vector<WaitEntry>& entries, int timeoutMs) {
  std::vector<HANDLE> handles;
  std::vector<size_t> index;
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].ready = false;
    if (entries[i].forWriting || entries[i].token == kNoWaitToken) continue;
    handles.push_back(reinterpret_cast<HANDLE>(entries[i].token));
    index.push_back(i);
  }
  if (handles.empty()) {
    Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    return true;
  }
  // WaitForMultipleObjects takes at most 64 handles: more are looked at
  // without waiting after the first 64 had their wait.
  const DWORD waited = static_cast<DWORD>(std::min<size_t>(handles.size(), MAXIMUM_WAIT_OBJECTS));
  const DWORD r =
      WaitForMultipleObjects(waited, handles.data(), FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
  if (r == WAIT_FAILED) return false;
  if (r == WAIT_TIMEOUT && handles.size() <= MAXIMUM_WAIT_OBJECTS) return true;
  if (r < WAIT_OBJECT_0 + waited) entries[index[r - WAIT_OBJECT_0]].ready = true;
  // The children's events are auto-reset: one looked at without waiting
  // is taken.
  for (size_t k = 0; k < handles.size(); ++k)
    if (!entries[index[k]].ready && WaitForSingleObject(handles[k], 0) == WAIT_OBJECT_0) entries[index[k]].ready = true;
  return true;
}

std::vector<int> installStationSignals() {
  gSignalEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onControl, TRUE);
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (input != nullptr && input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) &&
      SetConsoleMode(input, mode | ENABLE_WINDOW_INPUT | ENABLE_PROCESSED_INPUT)) {
    gInput = input;
    gFoundInputMode = mode;
    std::atexit(restoreInputMode);
    std::thread(watchResizes, input).detach();
  }
  return {};
}

WaitToken stationSignalToken() {
  return gSignalEvent != nullptr ? reinterpret_cast<WaitToken>(gSignalEvent) : kNoWaitToken;
}

bool takeStationSignal(StationSignal& signal) {
  const std::lock_guard<std::mutex> hold(gQueueLock);
  if (gQueue.empty()) return false;
  signal = gQueue.front();
  gQueue.pop_front();
  if (gQueue.empty()) ResetEvent(gSignalEvent);
  return true;
}

}  // namespace padload
