/*
 * Measures POSIX monotonic time in milliseconds and microseconds from CLOCK_MONOTONIC, sleeps on
 * that clock, and reads local calendar time through localtime_r.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace padload {

uint64_t monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t monotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void monotonicSleepMs(uint64_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the unslept rest in left, so a signal that interrupts it only restarts the
  // remainder rather than shortening the total sleep.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

LocalTime Clock::localTime() {
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace padload
