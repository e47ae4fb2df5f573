/*
 * Keeps the two text parts of an interrupted-run event in fixed static buffers, each cut at 240
 * bytes. It later joins them around a decimal exit status using only memcpy and arithmetic.
 */
#include "platform/status_event_line.h"

#include <algorithm>
#include <cstring>

namespace padload {

namespace {

constexpr size_t kMaxPart = 240;
// Both full parts plus the status digits must fit the caller's kInterruptedEventMax buffer.
static_assert(2 * kMaxPart + 16 <= kInterruptedEventMax);

char gBefore[kMaxPart];
size_t gBeforeLength = 0;
char gAfter[kMaxPart];
size_t gAfterLength = 0;

}  // namespace

void storeInterruptedEvent(std::string_view before, std::string_view after) {
  gBeforeLength = std::min(before.size(), kMaxPart);
  std::memcpy(gBefore, before.data(), gBeforeLength);
  gAfterLength = std::min(after.size(), kMaxPart);
  std::memcpy(gAfter, after.data(), gAfterLength);
}

size_t composeInterruptedEvent(char* line, int exitStatus) {
  if (gBeforeLength == 0) return 0;
  size_t length = gBeforeLength;
  std::memcpy(line, gBefore, length);
  char digits[12];
  size_t count = 0;
  unsigned value = static_cast<unsigned>(exitStatus);
  // Digits come out least significant first, so 130 is stored as 0, 3, 1 and then copied back in
  // reverse.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) line[length++] = digits[--count];
  std::memcpy(line + length, gAfter, gAfterLength);
  return length + gAfterLength;
}

}  // namespace padload
