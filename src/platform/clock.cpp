#include "platform/clock.h"

// The clock in use, whichever backend measures the time: the system's
// monotonic clock unless a test installed its own.

namespace padload {

namespace {

class MonotonicClock final : public Clock {
public:
  uint32_t nowMs() override { return static_cast<uint32_t>(monotonicMs()); }
  void sleepMs(uint32_t ms) override { monotonicSleepMs(ms); }
};

MonotonicClock gSystemClock;
Clock* gClock = &gSystemClock;

}  // namespace

Clock& clock() { return *gClock; }
void setClock(Clock* c) { gClock = c ? c : &gSystemClock; }

}  // namespace padload
