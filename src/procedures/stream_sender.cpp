#include "procedures/stream_sender.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "procedures/stream_report.h"
#include "serial/quiet_wait_notice.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

// When the box neither takes a byte nor says anything, the next attempt
// waits this long in the kernel for a word from it.
constexpr uint32_t kWaitForRoomMs = 10;

}  // namespace

StreamSender::StreamSender(SerialPort& port, const StreamTerms& terms, StreamRules& rules)
    : port_(port), terms_(terms), rules_(rules), takenSinceMs_(nowMs()),
      // The box may hold the line for long (the limit is minutes): the
      // operator hears about it before.
      quiet_(takenSinceMs_, kQuietFlashNoticeMs, quietWaitNotice(port.path(), QuietWaitSubject::LineTakesBytes)) {
  ForgetStreamBoxWords();
}

// The whole-stream limit runs from the first byte the box took; until
// then its start moves along with every turn.
bool StreamSender::wholeStreamTimedOut(size_t written) {
  if (terms_.limit != StreamLimit::FromFirstByteTaken) return false;
  if (!taken_) {
    takenSinceMs_ = nowMs();
    taken_ = written > 0;
    return false;
  }
  return terms_.limitMs != 0 && elapsedSince(takenSinceMs_) > terms_.limitMs;
}

uint32_t StreamSender::send(std::span<const uint8_t> bytes) {
  uint32_t lastSignMs = nowMs();
  quiet_.progressed(lastSignMs);
  // The writes tell the quiet time of every byte that moves, when it
  // moves: a write cut short by its time-out ends long after the line last
  // took a byte, and its end must not start the quiet time anew.
  struct Watched {
    SerialPort& port;
    Watched(SerialPort& p, QuietWait& quiet) : port(p) { port.setWriteWatch(&quiet); }
    ~Watched() { port.setWriteWatch(nullptr); }
  } watched(port_, quiet_);
  size_t done = 0;
  while (done < bytes.size()) {
    size_t written = 0;
    const size_t piece = std::min(bytes.size() - done, kTransferBlockSize);
    if (!port_.write(bytes.data() + done, piece, written) && lastError() != kErrorCounterTimeout) return lastError();
    if (wholeStreamTimedOut(written)) return ERR_TIMEOUT;
    port_.clearErrors();
    rules_.afterWrite(done);
    const long got = port_.read(reply_, kTransferBlockSize);
    // A line that hung up never takes another byte.
    const bool hungUp = got < 0 && lastError() == kErrorOperationAborted;
    if (hungUp && terms_.hangUpEndsAtOnce) return kErrorOperationAborted;
    if (got > 0) {
      const std::span<const uint8_t> reply(reply_, static_cast<size_t>(got));
      reply_[got] = 0;
      if (const uint32_t code = rules_.judge(reply)) {
        KeepStreamBoxWords(reply);
        return code;
      }
    }
    done += written;
    if (written > 0 || got > 0) {
      lastSignMs = nowMs();
      if (got > 0) quiet_.progressed(lastSignMs);
      quiet_.check(lastSignMs);
    } else if (terms_.limit == StreamLimit::SinceLastSign && terms_.limitMs != 0 &&
               elapsedSince(lastSignMs) > terms_.limitMs) {
      return ERR_TIMEOUT;
    } else if (hungUp) {
      return kErrorOperationAborted;
    } else {
      // The box holds the line: wait for room or a word from it, briefly.
      port_.waitReadable(kWaitForRoomMs);
      quiet_.check(nowMs());
    }
    rules_.afterTurn(done);
  }
  return 0;
}

}  // namespace padload
