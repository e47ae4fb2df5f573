#pragma once
// The end event a signal leaves behind, and where each status destination
// stands with the line it is writing, kept in plain static storage for the
// backends' interrupt handlers. Internal to the platform layer.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "native_handle.h"

namespace padload {

inline constexpr size_t kInterruptedEventMax = 512;

// Stores the two parts of the event (each cut at 240 bytes). The caller
// keeps the interrupt handler away meanwhile.
void storeInterruptedEvent(std::string_view before, std::string_view after);
// Writes the event for `exitStatus` into `line` (kInterruptedEventMax
// bytes) and returns its length, 0 when none was stored. Uses no library
// formatting: safe in a signal handler.
size_t composeInterruptedEvent(char* line, int exitStatus);

// What the interrupt handler needs of one destination.
struct EventSlot {
  NativeHandle handle = kNoNativeHandle;
  bool socket = false;         // POSIX: sent to with send(), which can refuse to wait on its own
  // A file written by a thread of its own: set while that thread is in a
  // write, which may never return; the handler then leaves the file alone.
  const std::atomic<bool>* writerBusy = nullptr;
  const char* rest = nullptr;  // the unsent end of a line begun, if any
  size_t restLength = 0;
};

// A destination's slot, taken when it opens (nullptr when all are taken)
// and given back when it closes or fails. Both keep the handler away.
EventSlot* takeEventSlot(NativeHandle handle, bool socket, const std::atomic<bool>* writerBusy = nullptr);
void releaseEventSlot(EventSlot*& slot);
// After `written` bytes of `rest` went out: a line begun and not finished
// is left for the handler to finish before its own. Call it with the
// handler kept away, together with the write.
void noteEventWrite(EventSlot* slot, std::string_view rest, size_t written);

// The backend's part of the handler's write: one try at the slot's rest,
// if any, and the event `line` after it, never waiting.
void writeEventOnce(const EventSlot& slot, const char* line, size_t length);

}  // namespace padload
