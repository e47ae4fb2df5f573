/*
 * Keeps the quiet time of a wait without a limit: progressed() restarts it, untilDueMs() bounds
 * the next blocking wait, and check() runs the line's wake task on every wake and gives the notice
 * when due.
 */
#include "platform/port/quiet_wait.h"

#include <utility>

namespace padload {

namespace {

LineWakeTask gWakeTask = nullptr;

}  // namespace

void setLineWakeTask(LineWakeTask task) { gWakeTask = task; }

QuietWait::QuietWait(uint32_t nowMs, uint32_t firstNoticeMs, QuietWaitNotice notice)
    : quietSinceMs_(nowMs), firstNoticeMs_(firstNoticeMs), nextNoticeMs_(firstNoticeMs), notice_(std::move(notice)) {}

void QuietWait::progressed(uint32_t nowMs) {
  quietSinceMs_ = nowMs;
  nextNoticeMs_ = firstNoticeMs_;
}

uint32_t QuietWait::untilDueMs(uint32_t nowMs) const {
  if (!notice_) return kForever;
  // Unsigned subtraction keeps the quiet time right across a wrap of the millisecond clock.
  const uint32_t quietMs = nowMs - quietSinceMs_;
  return quietMs >= nextNoticeMs_ ? 0 : nextNoticeMs_ - quietMs;
}

void QuietWait::check(uint32_t nowMs) {
  if (gWakeTask) gWakeTask();
  if (!notice_) return;
  const uint32_t quietMs = nowMs - quietSinceMs_;
  if (quietMs < nextNoticeMs_) return;
  // With firstNoticeMs 5000, a check at 310000 ms gives one notice and moves the next one to
  // 605000.
  notice_(quietMs);
  // One notice per interval, however late this check came.
  while (nextNoticeMs_ <= quietMs) nextNoticeMs_ += kQuietWaitRepeatMs;
}

}  // namespace padload
