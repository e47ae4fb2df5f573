/*
 * Gives Windows monotonic time from the performance counter, sleeps through Sleep in bounded
 * steps, and reads local calendar time from GetLocalTime.
 */
#include <windows.h>

#include "platform/clock.h"

namespace padload {

namespace {

// The performance counter in `unitsPerSecond`: monotonic, and finer than
// the tick count's 10-16 ms steps.
uint64_t performanceCounterIn(uint64_t unitsPerSecond) {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f{};
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const uint64_t ticks = static_cast<uint64_t>(now.QuadPart);
  // Whole seconds and the remainder are scaled apart so ticks times units cannot overflow; at 10
  // MHz, 25,000,005 ticks give 2*1000 + 5,000,005*1000/10,000,000 = 2500 ms.
  return ticks / frequency * unitsPerSecond + ticks % frequency * unitsPerSecond / frequency;
}

}  // namespace

uint64_t monotonicMs() { return performanceCounterIn(1000u); }

uint64_t monotonicUs() { return performanceCounterIn(1000000u); }

void monotonicSleepMs(uint64_t ms) {
  while (ms > 0) {
    // A step of INFINITE would never return, so longer waits go in steps just below it.
    const DWORD step = ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    Sleep(step);
    ms -= step;
  }
}

LocalTime Clock::localTime() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

}  // namespace padload
