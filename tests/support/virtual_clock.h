#pragma once
#include <cstdint>

#include "platform/clock.h"

namespace padload::test {

// A clock that moves only when the code under test sleeps or waits, so a
// 120 s time-out takes microseconds. Installed for its lifetime.
class VirtualClock final : public Clock {
public:
  explicit VirtualClock(uint32_t startMs = 1000) : now_(startMs) { setClock(this); }
  ~VirtualClock() override { setClock(nullptr); }

  uint32_t nowMs() override { return now_; }
  void sleepMs(uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
  }
  void advanceTo(uint32_t t) {
    if (static_cast<int32_t>(t - now_) > 0) now_ = t;
  }
  void advance(uint32_t ms) { now_ += ms; }
  LocalTime localTime() override { return local; }
  LocalTime local{2003, 1, 1, 12, 34, 56};
  // Total time spent in sleepMs() (pauses), apart from waits on the port.
  uint64_t sleptMs() const { return slept_; }

private:
  uint32_t now_;
  uint64_t slept_ = 0;
};

}  // namespace padload::test
