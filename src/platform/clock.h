#pragma once
#include <cstdint>

namespace padload {

// A moment of the PC's local calendar time.
struct LocalTime {
  int year = 0;    // e.g. 2003
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The millisecond clock every time-out is measured on. Elapsed time is
// now - start in unsigned 32-bit arithmetic, so the counter may wrap.
class Clock {
public:
  virtual ~Clock() = default;
  virtual uint32_t nowMs() = 0;
  virtual void sleepMs(uint32_t ms) = 0;
  // The local date and time (the system's, unless a test's clock says
  // otherwise).
  virtual LocalTime localTime();
};

// The clock in use: the monotonic system clock unless a test installed its own.
Clock& clock();
// Installs a clock (nullptr restores the system clock). For tests.
void setClock(Clock* clock);

// The system's monotonic time and sleep, whatever clock is installed: for
// waits the kernel measures itself (a port's write time-out).
uint64_t monotonicMs();
// The same clock in microseconds, for records that keep finer time.
uint64_t monotonicUs();
void monotonicSleepMs(uint64_t ms);

inline uint32_t nowMs() { return clock().nowMs(); }
inline void sleepMs(uint32_t ms) { clock().sleepMs(ms); }
inline uint32_t elapsedSince(uint32_t startMs) { return nowMs() - startMs; }

}  // namespace padload
