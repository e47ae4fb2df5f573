/*
 * Keeps the last failure code in a thread-local variable, 0 in each new thread.
 */
#include "platform/last_error.h"

namespace padload {

namespace {
thread_local uint32_t tLastError = 0;
}

uint32_t lastError() { return tLastError; }
void setLastError(uint32_t code) { tLastError = code; }

}  // namespace padload
