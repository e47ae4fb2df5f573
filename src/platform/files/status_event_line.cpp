/*
 * Holds the interrupted-run event and up to four destination slots in fixed static arrays, so the
 * interrupt handler needs no allocation. The event's two parts are stored while the handler is
 * blocked. At interrupt time composeInterruptedEvent splices the exit status digits between them,
 * and the handler writes the line to every open slot whose writer is not mid-write. Slots are
 * taken and released while the handler is blocked, and noteEventWrite keeps each slot's unfinished
 * tail for writeEventOnce to send first.
 */
#include "platform/files/status_event_line.h"

#include <algorithm>
#include <cstring>

#include "platform/port/held_port.h"
#include "platform/files/status_output.h"

namespace padload {

namespace {

constexpr size_t kMaxPart = 240;
// Both parts at full length plus the status digits must fit the handler's line buffer.
static_assert(2 * kMaxPart + 16 <= kInterruptedEventMax);

char gBefore[kMaxPart];
size_t gBeforeLength = 0;
char gAfter[kMaxPart];
size_t gAfterLength = 0;

constexpr size_t kMaxOutputs = 4;
// Changed only with the handler kept away.
EventSlot gSlots[kMaxOutputs];

}  // namespace

void storeInterruptedEvent(std::string_view before, std::string_view after) {
  // std::copy_n, not memcpy: an empty view may carry no pointer at all.
  gBeforeLength = std::min(before.size(), kMaxPart);
  std::copy_n(before.begin(), gBeforeLength, gBefore);
  gAfterLength = std::min(after.size(), kMaxPart);
  std::copy_n(after.begin(), gAfterLength, gAfter);
}

size_t composeInterruptedEvent(char* line, int exitStatus) {
  if (gBeforeLength == 0) return 0;
  size_t length = gBeforeLength;
  std::memcpy(line, gBefore, length);
  char digits[12];
  size_t count = 0;
  unsigned value = static_cast<unsigned>(exitStatus);
  // Digits come out least significant first and are copied back reversed: 137 gives 7, 3, 1, then
  // "137"; the do-while still writes "0" for zero.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line[length++] = digits[--count];
  std::memcpy(line + length, gAfter, gAfterLength);
  return length + gAfterLength;
}

EventSlot* takeEventSlot(NativeHandle handle, bool socket, const std::atomic<bool>* writerBusy) {
  const InterruptsBlocked blocked;
  for (EventSlot& slot : gSlots)
    if (slot.handle == kNoNativeHandle) {
      slot = EventSlot{handle, socket, writerBusy, nullptr, 0};
      return &slot;
    }
  return nullptr;
}

void releaseEventSlot(EventSlot*& slot) {
  if (slot == nullptr) return;
  const InterruptsBlocked blocked;
  *slot = EventSlot{};
  slot = nullptr;
}

void noteEventWrite(EventSlot* slot, std::string_view rest, size_t written) {
  if (slot == nullptr) return;
  // With a rest of 10 bytes and 4 written, the slot keeps the last 6; a line fully written, or
  // never started, clears it.
  const bool begun = written > 0 || slot->rest != nullptr;
  const bool finished = written == rest.size();
  slot->rest = begun && !finished ? rest.data() + written : nullptr;
  slot->restLength = begun && !finished ? rest.size() - written : 0;
}

void prepareInterruptedStatusEvent(std::string_view before, std::string_view after) {
  const InterruptsBlocked blocked;
  storeInterruptedEvent(before, after);
}

void writeInterruptedStatusEvent(int exitStatus) {
  char line[kInterruptedEventMax];
  const size_t length = composeInterruptedEvent(line, exitStatus);
  if (length == 0) return;
  for (const EventSlot& slot : gSlots) {
    if (slot.handle == kNoNativeHandle) continue;
    // A file whose writer is stuck in a write would hold the handler too.
    if (slot.writerBusy != nullptr && slot.writerBusy->load()) continue;
    writeEventOnce(slot, line, length);
  }
}

}  // namespace padload
