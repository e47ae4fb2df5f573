#include <cstdint>

#include "messages/messages.h"
#include "messages/notes.h"
#include "driver/connect.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "serial/timed_io.h"

namespace padload {

namespace {

constexpr uint32_t kGrantedTimeoutMs = 1000;
constexpr uint32_t kDrainPauseMs = 300;
constexpr uint32_t kFactoryDrainPauseMs = 1000;
constexpr uint32_t kEchoPauseMs = 100;
constexpr uint32_t kWriteRetryPauseMs = 10;
// When the echo is read without the pause (fast polling), an empty read is
// followed by a wait in the kernel of at most this long instead of a spin.
constexpr uint32_t kFastPollWaitMs = 1;
constexpr int kEchoReadBudget = 4;
constexpr int kAttemptsPerNotice = 20;
constexpr int kFastAttemptsPerNotice = 30000;
constexpr uint8_t kSyncTrailer[2] = {0xAF, 0xFE};

// Reads and discards whatever the box has sent after "granted".
void drainLine(BoxRun& run) {
  const RunSettings& s = run.settings;
  const int rounds = s.fastPoll ? 3 : 1;
  for (int i = 0; i < rounds; ++i) {
    sleepMs(s.factorySettings ? kFactoryDrainPauseMs : kDrainPauseMs);
    uint8_t byte = 0;
    while (run.port->read(&byte, 1) == 1) {
    }
  }
}

// What readEcho() returns besides a received byte.
constexpr int kNoEcho = -1;
constexpr int kLineLost = -2;

bool lineHungUp() { return lastError() == kErrorOperationAborted; }

// The last byte the box sent back after one sync character, kNoEcho when it
// sent nothing usable, or kLineLost when the line hung up. A silent box gets
// five reads; one that answers is read until the first empty read.
int readEcho(BoxRun& run) {
  SerialPort& port = *run.port;
  const bool fast = run.settings.fastPoll;
  int last = kNoEcho;
  int budget = kEchoReadBudget;
  for (;;) {
    const long got = port.read(&run.lastEcho, 1);
    if (got < 0 && lineHungUp()) return kLineLost;
    const bool arrived = got == 1;
    const bool paused = !fast && run.lastEcho != ' ';
    if (paused) sleepMs(kEchoPauseMs);
    if (arrived) {
      last = run.lastEcho;
      continue;
    }
    // Without the pause, an empty read still waits briefly in the kernel so
    // that a silent box does not make the tool spin.
    if (!paused) port.waitReadable(kFastPollWaitMs);
    // A received 0xFF is line noise, not an answer.
    if ((last == kNoEcho || last == 0xFF) && budget > 0) {
      --budget;
      continue;
    }
    return last;
  }
}

// Sends '0', '1', ... '9', '0', ... one at a time until the box has echoed
// two characters in a row (true), or until the line hangs up (false, with
// the operation-aborted code in lastError()). A box that stays silent is
// waited for without limit; a dead line is not.
bool echoSynchronise(BoxRun& run) {
  SerialPort& port = *run.port;
  const int attemptsPerNotice = run.settings.fastPoll ? kFastAttemptsPerNotice : kAttemptsPerNotice;
  char syncChar = '0';
  int matchesNeeded = 2;
  int attempts = 0;
  while (matchesNeeded > 0) {
    port.clearErrors();
    size_t written = 0;
    if (!port.write(reinterpret_cast<const uint8_t*>(&syncChar), 1, written)) {
      if (lineHungUp()) return false;
      printLine(Stream::Err, Msg::WriteFileError);
      sleepMs(kWriteRetryPauseMs);
      continue;
    }
    if (written == 0) {
      sleepMs(kWriteRetryPauseMs);
      continue;
    }
    const int echo = readEcho(run);
    if (echo == kLineLost) return false;
    matchesNeeded = echo == syncChar ? matchesNeeded - 1 : 2;
    syncChar = syncChar == '9' ? '0' : static_cast<char>(syncChar + 1);
    if (++attempts == attemptsPerNotice) {
      printLine(Stream::Out, Msg::StillTryingToConnect);
      attempts = 0;
    }
  }
  return true;
}

}  // namespace

SyncEnd synchroniseWithBox(BoxRun& run) {
  const RunSettings& s = run.settings;
  if (!s.syncExchange) return SyncEnd::Synchronised;
  SerialPort& port = *run.port;

  if (s.grantedMode) {
    if (s.sendKeyword) {
      // In automatic mode a box that does not say "granted" is given the
      // benefit of the doubt; an operator-chosen mode waits for it.
      const uint32_t timeoutMs = s.autoMode ? kGrantedTimeoutMs : 0;
      if (WaitFor(port, "granted", timeoutMs) != 1 && timeoutMs == 0) {
        const uint32_t code = lastError();
        printNumber(Stream::Err, Msg::WaitForError, static_cast<int>(code));
        explainWaitFailure(port.path(), code);
        run.port.reset();
        return SyncEnd::Failed;
      }
    }
    drainLine(run);
  }

  if (!echoSynchronise(run)) return SyncEnd::LineLost;
  size_t written = 0;
  port.write(kSyncTrailer, sizeof kSyncTrailer, written);
  // From here on a write may take 1 ms per byte and 10 ms more.
  port.setWriteTimeouts(WriteTimeouts{1, 10});
  return SyncEnd::Synchronised;
}

}  // namespace padload
