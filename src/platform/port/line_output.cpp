#include "platform/port/line_output.h"

#include <algorithm>

#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "platform/port/quiet_wait.h"

namespace padload {

namespace {

// A queue that does not move (CTS held low) is looked at less and less
// often, down to this pace.
constexpr uint32_t kStalledQueuePauseMs = 50;
// The slowest speed the tool uses, for a device that does not tell its own.
constexpr uint32_t kSlowestBaudRate = 1200;

// One time limit for the whole write, or none.
class Budget {
public:
  Budget(uint32_t startMs, bool limited, uint64_t limitMs)
      : startMs_(startMs), limited_(limited), limitMs_(static_cast<uint32_t>(std::min<uint64_t>(limitMs, UINT32_MAX - 1))) {}

  // Milliseconds left at `nowMs`: 0 once the limit is reached, kForever without one.
  uint32_t leftMs(uint32_t nowMs) const {
    if (!limited_) return LineOutput::kForever;
    const uint32_t elapsed = nowMs - startMs_;
    return elapsed >= limitMs_ ? 0 : limitMs_ - elapsed;
  }

private:
  uint32_t startMs_;
  bool limited_;
  uint32_t limitMs_;
};

enum class Drain { Empty, TimedOut, Failed };

// Sleeps until the output buffer is empty or the budget is spent, about as
// long each time as the queued bytes need on the line.
Drain awaitEmpty(LineOutput& out, const Budget& budget, uint32_t& code, QuietWait& quiet) {
  long lastQueued = -1;
  uint32_t pauseMs = 0;
  for (;;) {
    const long queued = out.queued(code);
    if (queued < 0) return Drain::Failed;
    if (queued == 0) return Drain::Empty;
    const uint32_t left = budget.leftMs(out.nowMs());
    if (left == 0) return Drain::TimedOut;
    if (queued == lastQueued) {
      pauseMs = std::max(pauseMs, std::min(pauseMs * 2, kStalledQueuePauseMs));
    } else {
      pauseMs = lineTimeMs(out.baudRate(), queued);
      // Bytes left the queue since the last look (the first look has
      // nothing to compare with).
      if (lastQueued >= 0) quiet.progressed(out.nowMs());
    }
    lastQueued = queued;
    if (!out.pause(std::min(pauseMs, left), code)) return Drain::Failed;
    quiet.check(out.nowMs());
  }
}

bool failWith(uint32_t code) {
  setLastError(code);
  return false;
}

// The time-out cut the write short: what has not left yet is dropped, so
// that the caller's resend of the rest does not send it twice. The queue
// is measured once nothing more enters it, and only what it holds then is
// dropped: a byte counted as sent is never taken back (a driver that says
// it took bytes may still hold them in the adapter's buffer).
bool cutShort(LineOutput& out, size_t handed, size_t& sent) {
  handed += out.endHandOver();
  uint32_t code = 0;
  const long queued = out.queued(code);
  // Only when there is something to drop: a pseudo-terminal's flush would
  // also discard bytes that already reached the other end.
  if (queued != 0) out.dropQueued();
  // A device that cannot tell its queue any more: count nothing as sent.
  const size_t notSent = queued < 0 ? handed : std::min(static_cast<size_t>(queued), handed);
  sent = handed - notSent;
  return failWith(kErrorCounterTimeout);
}

}  // namespace

uint32_t lineTimeMs(uint32_t baudRate, uint64_t bytes) {
  const uint64_t rate = std::max(baudRate, kSlowestBaudRate);
  const uint64_t ms = (std::min<uint64_t>(bytes, UINT64_MAX / 10000u) * 10000u + rate - 1) / rate;
  return static_cast<uint32_t>(std::clamp<uint64_t>(ms, 1, UINT32_MAX - 1));
}

bool writeCounted(LineOutput& out, const uint8_t* bytes, size_t size, const WriteTimeouts& timeouts, size_t& sent,
                  const WriteStallNotice& stall, QuietWait* watch) {
  sent = 0;
  const bool limited = timeouts.perByteMs != 0 || timeouts.constantMs != 0;
  const Budget budget(out.nowMs(), limited, static_cast<uint64_t>(size) * timeouts.perByteMs + timeouts.constantMs);
  // Only a write without a limit can stall for ever; it says so now and
  // then. A stream's quiet time runs on through its writes, limited or not.
  QuietWait own(out.nowMs(), stall.firstNoticeMs, limited ? nullptr : stall.notice);
  QuietWait& quiet = watch != nullptr ? *watch : own;
  uint32_t code = 0;
  size_t handed = 0;
  size_t outSoFar = 0;  // handed over and no longer queued, at the last look
  while (handed < size) {
    const long n = out.offer(bytes + handed, size - handed, code);
    if (n < 0) return failWith(code);
    handed += static_cast<size_t>(n);
    if (n > 0) {
      // A stream's quiet time hears of bytes that left the queue (all of
      // them, on a device that shows none): a buffer that takes bytes
      // again after a drop has not seen the box take any.
      const long queuedNow = watch != nullptr ? out.queued(code) : 0;
      if (queuedNow >= 0 && handed - std::min(handed, static_cast<size_t>(queuedNow)) > outSoFar) {
        outSoFar = handed - std::min(handed, static_cast<size_t>(queuedNow));
        quiet.progressed(out.nowMs());
      }
      continue;
    }
    const uint32_t left = budget.leftMs(out.nowMs());
    if (left == 0) return cutShort(out, handed, sent);
    if (!out.awaitRoom(std::min(left, quiet.untilDueMs(out.nowMs())), code)) return failWith(code);
    quiet.check(out.nowMs());
  }
  switch (awaitEmpty(out, budget, code, quiet)) {
    case Drain::Empty:
      sent = size;
      return true;
    case Drain::TimedOut:
      return cutShort(out, handed, sent);
    case Drain::Failed:
      break;
  }
  return failWith(code);
}

void drainOrDrop(LineOutput& out, uint32_t limitMs) {
  uint32_t code = 0;
  QuietWait bounded(out.nowMs(), 0, nullptr);
  if (awaitEmpty(out, Budget(out.nowMs(), true, limitMs), code, bounded) != Drain::Empty) {
    out.dropQueued();
    return;
  }
  // The count says empty; the device's own buffer may still be sending.
  if (const uint32_t unseen = out.unseenBytes(); unseen > 0) out.pause(lineTimeMs(out.baudRate(), unseen), code);
}

}  // namespace padload
