#pragma once
#include <cstdint>
#include <cerrno>
#include <ctime>

namespace boxsim {

// Microseconds on the monotonic clock. Deadlines are absolute values of it.
using Micros = int64_t;
inline constexpr Micros kNoDeadline = INT64_MAX;

inline Micros nowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return Micros(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

inline constexpr Micros millis(int64_t ms) { return ms * 1000; }

// Sleeps until the given time (EINTR resumes the sleep).
inline void sleepUntil(Micros when) {
  timespec ts{when / 1'000'000, long(when % 1'000'000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Time left until `deadline` for ppoll(), to the microsecond: nullptr for no
// deadline (wait without limit), zero when it has passed.
inline const timespec* timeLeft(Micros deadline, timespec& storage) {
  if (deadline == kNoDeadline) return nullptr;
  Micros left = deadline - nowMicros();
  if (left < 0) left = 0;
  storage = timespec{left / 1'000'000, long(left % 1'000'000) * 1000};
  return &storage;
}

// Milliseconds from now until `deadline` for poll(): -1 for no deadline,
// rounded up so a wait never wakes before its deadline.
inline int pollTimeoutMs(Micros deadline) {
  if (deadline == kNoDeadline) return -1;
  Micros left = deadline - nowMicros();
  if (left <= 0) return 0;
  Micros ms = (left + 999) / 1000;
  return ms > INT32_MAX ? INT32_MAX : int(ms);
}

}  // namespace boxsim
