#pragma once
// The end event a signal leaves behind, kept in plain static storage for
// the backends' interrupt handlers. Internal to the platform layer.

#include <cstddef>
#include <string_view>

namespace padload {

inline constexpr size_t kInterruptedEventMax = 512;

// Stores the two parts of the event (each cut at 240 bytes). The caller
// keeps the interrupt handler away meanwhile.
void storeInterruptedEvent(std::string_view before, std::string_view after);
// Writes the event for `exitStatus` into `line` (kInterruptedEventMax
// bytes) and returns its length, 0 when none was stored. Uses no library
// formatting: safe in a signal handler.
size_t composeInterruptedEvent(char* line, int exitStatus);

}  // namespace padload
