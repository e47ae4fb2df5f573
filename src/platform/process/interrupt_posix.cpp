// Ending the program on SIGINT, SIGTERM and SIGHUP without leaving the
// serial device raw, at our speed, flagged exclusive and locked.
//
// The handler may only make system calls that are safe in a signal handler.
// Everything it needs lives in plain static storage below, written while the
// three signals are blocked and published through a lock-free atomic, so it
// never waits for a lock and never sees a half-written record.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/port/held_port.h"
#include "platform/process/interrupt.h"
#include "platform/files/interrupted_trace_posix.h"
#include "platform/files/observer_file.h"
#include "platform/port/line_output.h"
#include "platform/files/status_output.h"
#include "platform/files/write_all_posix.h"

namespace padload {

namespace {

// Set only by tests, before any port is opened.
ModemLineRequest gModemLineRequest = nullptr;

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Two CANs make an XMODEM receiver give up the transfer at once.
constexpr unsigned char kCancelBytes[] = {0x18, 0x18};
// The time the cancel bytes, and the rest of a block queued before them,
// get to leave at the transfer's speed before the settings change back.
constexpr uint64_t kCancelDrainMs = 500;
constexpr uint64_t kCancelDrainStepMs = 2;

constexpr size_t kMaxLineLength = 255;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);

HeldPortState gHeld;
std::atomic<int> gHeldFd{-1};      // gHeld.fd once gHeld is complete, else -1
std::atomic<uint32_t> gHeldBaudRate{0};
std::atomic<int> gCancelHolders{0};
// The interrupted line with a line feed before it (it may follow a progress
// line or an echoed ^C) and after it. Written before the handlers exist.
char gLine[kMaxLineLength + 2];
size_t gLineLength = 0;

// The trace the handler marks, its time origin, whether its writer is
// writing (and so whether the file may end inside a line), and whether the
// last write stopped short.
enum TraceWriter : int { kWriterIdle, kWriterWriting, kWriterStopped };
std::atomic<int> gTraceFd{-1};
std::atomic<uint64_t> gTraceOriginUs{0};
std::atomic<int> gTraceWriter{kWriterIdle};
std::atomic<bool> gTraceRagged{false};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Appends `value` in decimal; async-signal-safe.
size_t putNumber(char* at, uint64_t value) {
  char digits[20];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (size_t i = 0; i < n; ++i) at[i] = digits[n - 1 - i];
  return n;
}

size_t putText(char* at, const char* text) {
  size_t n = 0;
  while (text[n] != '\0') {
    at[n] = text[n];
    ++n;
  }
  return n;
}

// The trace's last record: "T > 18 18" for the cancel bytes the handler
// sent, then "T interrupted SIGNAL", in one write that never waits, once.
void writeInterruptedTrace(uint64_t nowUs, int signo, bool cancelSent) {
  const int fd = gTraceFd.exchange(-1);
  if (fd < 0) return;
  const uint64_t origin = gTraceOriginUs.load();
  const uint64_t time = origin != 0 && nowUs > origin ? nowUs - origin : 0;
  // From here on the writer starts no write: this record stays the last.
  const int writer = gTraceWriter.exchange(kWriterStopped);
  char record[96];
  size_t n = 0;
  if (writer == kWriterWriting || gTraceRagged.load()) record[n++] = '\n';
  if (cancelSent) {
    n += putNumber(record + n, time);
    n += putText(record + n, " > 18 18\n");
  }
  n += putNumber(record + n, time);
  n += putText(record + n, " interrupted ");
  n += putNumber(record + n, static_cast<uint64_t>(signo));
  record[n++] = '\n';
  const int saved = errno;
  [[maybe_unused]] const ssize_t written = ::write(fd, record, n);
  errno = saved;
}

// Sends the cancel bytes and waits, bounded, until the output buffer is
// empty. Under CTS flow control held low they may never go: then they are
// dropped with the rest. True when both were handed to the device.
bool sendCancel(int fd) {
  const uint64_t deadline = monotonicMs() + kCancelDrainMs;
  size_t done = 0;
  while (done < sizeof kCancelBytes) {
    done += writeAll(fd, kCancelBytes + done, sizeof kCancelBytes - done);
    if (done == sizeof kCancelBytes) break;
    if (errno != EAGAIN && errno != 0) return false;
    const uint64_t now = monotonicMs();
    if (now >= deadline) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(deadline - now)) > 0 && (p.revents & POLLOUT) == 0) return false;  // hung up
  }
  for (;;) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    const uint64_t now = monotonicMs();
    if (now >= deadline) return true;
    monotonicSleepMs(std::min(deadline - now, kCancelDrainStepMs));
  }
}

void onInterrupt(int signo) {
  const uint64_t at = monotonicUs();
  bool cancelSent = false;
  if (gHeldFd.load() >= 0) {
    if (gCancelHolders.load() > 0) cancelSent = sendCancel(gHeld.fd);
    // What an interrupted write left queued is worthless now, and would go
    // out at the restored speed as garbage. (Only then: on a pseudo-terminal
    // a flush would discard bytes the other end has not read yet.)
    int queued = 0;
    if (ioctl(gHeld.fd, TIOCOUTQ, &queued) == 0 && queued > 0) tcflush(gHeld.fd, TCOFLUSH);
    // The last bytes in the device's FIFO leave at the speed they were
    // written for, not at the restored one.
    if (gHeld.unseenBytes > 0) monotonicSleepMs(lineTimeMs(gHeldBaudRate.load(), gHeld.unseenBytes));
    restoreHeldPort(gHeld);
    writeAll(STDERR_FILENO, gLine, gLineLength);
  }
  writeInterruptedTrace(at, signo, cancelSent);
  writeInterruptedStatusEvent(128 + signo);
  _exit(128 + signo);
}

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kInterruptSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void setModemLineRequest(ModemLineRequest request) { gModemLineRequest = request; }

int modemLineRequest(int fd, unsigned long request, int* lines) {
  if (gModemLineRequest != nullptr) return gModemLineRequest(fd, request, lines);
  return ioctl(fd, request, lines);
}

void restoreHeldPort(const HeldPortState& state) {
  tcsetattr(state.fd, TCSANOW, &state.settings);
  if (state.serialSaved) ioctl(state.fd, TIOCSSERIAL, &state.serial);
  // With HUPCL off the lines stay as the tool set them after the close: the
  // box (or whatever the adapter is wired to) gets them as they were found.
  if (state.modemLines >= 0) {
    int raise = state.modemLines & (TIOCM_DTR | TIOCM_RTS);
    int lower = ~state.modemLines & (TIOCM_DTR | TIOCM_RTS);
    if (raise != 0) modemLineRequest(state.fd, TIOCMBIS, &raise);
    if (lower != 0) modemLineRequest(state.fd, TIOCMBIC, &lower);
  }
  // The exclusive flag belongs to the tty, not to our descriptor: it would
  // outlive us while anyone else keeps the device open.
  ioctl(state.fd, TIOCNXCL);
  flock(state.fd, LOCK_UN);
}

void registerHeldPort(const HeldPortState& state) {
  gHeldFd.store(-1);
  gHeld = state;
  gHeldBaudRate.store(state.baudRate);
  gHeldFd.store(state.fd);
}

void noteHeldPortSpeed(int fd, uint32_t baudRate) {
  if (gHeldFd.load() == fd) gHeldBaudRate.store(baudRate);
}

void unregisterHeldPort(int fd) {
  int expected = fd;
  gHeldFd.compare_exchange_strong(expected, -1);
}

InterruptsBlocked::InterruptsBlocked() {
  const sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

InterruptsBlocked::~InterruptsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void installInterruptHandlers(std::string_view interruptedLine) {
  const size_t length = std::min(interruptedLine.size(), kMaxLineLength);
  gLine[0] = '\n';
  std::memcpy(gLine + 1, interruptedLine.data(), length);
  gLine[length + 1] = '\n';
  gLineLength = length + 2;

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  // A second signal while the first is handled waits; the first one ends us.
  action.sa_mask = interruptSignals();
  for (int sig : kInterruptSignals) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
}

void registerInterruptedTrace(int fd) {
  gTraceRagged.store(false);
  gTraceWriter.store(kWriterIdle);
  gTraceFd.store(fd);
}

bool noteTraceWriteStarted() {
  int idle = kWriterIdle;
  return gTraceWriter.compare_exchange_strong(idle, kWriterWriting);
}

void noteTraceWriteEnded(bool whole) {
  if (!whole) gTraceRagged.store(true);
  int writing = kWriterWriting;
  gTraceWriter.compare_exchange_strong(writing, kWriterIdle);
}

void setInterruptionTimeOrigin(uint64_t originUs) { gTraceOriginUs.store(originUs); }

CancelOnInterrupt::CancelOnInterrupt() { ++gCancelHolders; }
CancelOnInterrupt::~CancelOnInterrupt() { --gCancelHolders; }

}  // namespace padload
