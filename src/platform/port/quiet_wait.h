#pragma once
#include <cstdint>
#include <functional>

namespace padload {

// Told that a wait without a limit has had no progress for `waitedMs`.
using QuietWaitNotice = std::function<void(uint32_t waitedMs)>;

// A wait without a limit (a silent box, CTS held, a bootloader that never
// wakes) stays without one, but it is not silent: once nothing has moved
// for `firstNoticeMs` the notice is given, and again only every
// kQuietWaitRepeatMs while the wait goes on. Progress (a byte in either
// direction) starts the quiet time anew. The times are the caller's
// clock's, so that unit tests run it on their virtual clock.
class QuietWait {
public:
  static constexpr uint32_t kForever = UINT32_MAX;

  QuietWait(uint32_t nowMs, uint32_t firstNoticeMs, QuietWaitNotice notice);

  // Something moved: the quiet time starts again.
  void progressed(uint32_t nowMs);
  // How long a blocking wait may last before check() is due (kForever
  // without a notice to give).
  uint32_t untilDueMs(uint32_t nowMs) const;
  // Called each time the wait wakes: gives the notice when it is due, and
  // runs the line's wake task (below).
  void check(uint32_t nowMs);

private:
  uint32_t quietSinceMs_;
  uint32_t firstNoticeMs_;
  uint32_t nextNoticeMs_;  // quiet time at which the next notice is due
  QuietWaitNotice notice_;
};

// The notice a write without a time-out gives when no byte has moved for
// firstNoticeMs (CTS held low, a box that does not read).
struct WriteStallNotice {
  uint32_t firstNoticeMs = 0;
  QuietWaitNotice notice;
};

// Work for the moments a wait of the line wakes (check() is called then):
// status events a slow reader left waiting go out, never making the line
// wait for them. Set by whoever has such work; nullptr for none.
using LineWakeTask = void (*)();
void setLineWakeTask(LineWakeTask task);

// Between two notices of the same wait.
inline constexpr uint32_t kQuietWaitRepeatMs = 300000;

}  // namespace padload
