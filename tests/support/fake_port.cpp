/*
 * Simulates a serial line on a virtual millisecond clock, so code that talks to a box can be
 * tested without real time passing. FakeLine holds the box's replies as time-stamped chunks, an
 * optional scheduled hang-up, and an output queue that drains into `written` as line rate, CTS and
 * the box's intake allow. Waits jump the clock to the next event instead of sleeping. FakePort is
 * one handle on a shared FakeLine and forwards to it, failing with EBADF once closed. FakeDevices
 * installs an opener that hands out FakePorts on the same line, so a reopened port sees the same
 * state.
 */
#include "fake_port.h"

#include <algorithm>
#include <cerrno>

#include "platform/error_codes.h"
#include "platform/last_error.h"

namespace padload::test {

namespace {
// Signed distance from `now` to `t` on the wrapping 32-bit clock.
int64_t until(uint32_t now, uint32_t t) { return static_cast<int32_t>(t - now); }
}  // namespace

// The chunk becomes readable at now plus delayMs and goes before the first chunk due strictly
// later. With chunks at 10 and 20 ms, a new chunk at 20 lands after the old 20.
void FakeLine::sendBytes(std::span<const uint8_t> bytes, uint32_t delayMs) {
  const uint32_t at = clock_.nowMs() + delayMs;
  Chunk chunk{at, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  // Keep time order; equal times keep the order in which they were sent.
  auto pos = std::find_if(chunks_.begin(), chunks_.end(),
                          [&](const Chunk& c) { return until(at, c.atMs) > 0; });
  chunks_.insert(pos, std::move(chunk));
}

void FakeLine::send(std::string_view bytes, uint32_t delayMs) {
  sendBytes(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), delayMs);
}

// The target is measured with the wrapping distance, and a time already passed is delivered at
// once: at now 0xFFFFFFF0 a target of 0x10 is 32 ms ahead.
void FakeLine::sendAt(uint32_t atMs, std::string_view bytes) {
  const int64_t d = until(clock_.nowMs(), atMs);
  send(bytes, d > 0 ? static_cast<uint32_t>(d) : 0);
}

void FakeLine::hangUpAt(uint32_t atMs) {
  hangUpSet_ = true;
  hangUpAt_ = atMs;
}

void FakeLine::reopened() {
  // Each FakePort constructor calls this, so `opens` counts ports made on the line.
  ++opens;
  // Opening the device again after a hang-up gives a working line.
  if (hungUp()) hangUpSet_ = false;
}

// A hang-up counts only once the clock reaches its scheduled time.
bool FakeLine::hungUp() const { return hangUpSet_ && until(clock_.nowMs(), hangUpAt_) <= 0; }

size_t FakeLine::pendingNow() const {
  size_t n = 0;
  for (const Chunk& c : chunks_) {
    if (until(clock_.nowMs(), c.atMs) > 0) break;
    n += c.bytes.size();
  }
  return n;
}

long FakeLine::read(uint8_t* buffer, size_t size) {
  ++reads;
  // A set read failure is reported once and then cleared.
  if (readFailure_) {
    setLastError(readFailure_);
    readFailure_ = 0;
    return -1;
  }
  size_t got = 0;
  // Takes only chunks already due, front first, and splits a chunk when the buffer fills; the rest
  // waits for the next read.
  while (got < size && !chunks_.empty() && until(clock_.nowMs(), chunks_.front().atMs) <= 0) {
    Chunk& c = chunks_.front();
    const size_t take = std::min(size - got, c.bytes.size());
    std::copy_n(c.bytes.begin(), take, buffer + got);
    c.bytes.erase(c.bytes.begin(), c.bytes.begin() + static_cast<long>(take));
    got += take;
    if (c.bytes.empty()) chunks_.pop_front();
  }
  if (got > 0) lastActivity_ = clock_.nowMs();
  // Due data is read out before a hang-up is reported; with nothing due and no hang-up the read
  // returns 0.
  if (got == 0 && hungUp()) {
    setLastError(kErrorOperationAborted);
    return -1;
  }
  return static_cast<long>(got);
}

bool FakeLine::write(const uint8_t* bytes, size_t size, size_t& written, const WriteStallNotice& stall,
                     QuietWait* watch) {
  written = 0;
  if (writeFailure_) {
    setLastError(writeFailure_);
    writeFailure_ = 0;
    return false;
  }
  if (hungUp()) {
    setLastError(kErrorOperationAborted);
    return false;
  }
  // Every write costs writeDelayMs of virtual time; an empty write still logs a delivery with no
  // bytes.
  clock_.advance(writeDelayMs);
  if (size == 0) {
    deliver({});
    return true;
  }
  return writeCounted(*this, bytes, size, timeouts, written, stall, watch);
}

long FakeLine::offer(const uint8_t* bytes, size_t size, uint32_t& code) {
  if (hungUp()) {
    code = kErrorOperationAborted;
    return -1;
  }
  // Settling first frees the room held by bytes the line has already carried.
  settleOutput();
  const size_t take = std::min(size, kOutputCapacity - outputQueue_.size());
  if (take == 0) return 0;
  // An empty queue restarts the pacing origin, so line-rate accounting counts from this offer.
  if (outputQueue_.empty()) {
    queueStartMs_ = clock_.nowMs();
    leftSinceStart_ = 0;
  }
  outputQueue_.insert(outputQueue_.end(), bytes, bytes + take);
  return static_cast<long>(take);
}

bool FakeLine::awaitRoom(uint32_t ms, uint32_t& code) {
  settleOutput();
  if (outputQueue_.size() < kOutputCapacity) return true;
  // Room comes when CTS rises, or with the next byte on a paced line.
  const int64_t held = until(clock_.nowMs(), ctsLowUntil);
  return sleepUnlessHungUp(std::min<uint32_t>(ms, held > 0 ? static_cast<uint32_t>(held) : 1), code);
}

long FakeLine::queued(uint32_t&) {
  settleOutput();
  return queueHidden ? 0 : static_cast<long>(outputQueue_.size());
}

bool FakeLine::pause(uint32_t ms, uint32_t& code) {
  if (!sleepUnlessHungUp(ms, code)) return false;
  // A write held back for ever ends like every other endless wait here.
  if (clock_.nowMs() - lastActivity_ >= hangUpWhenIdleMs) {
    hangUpAt(clock_.nowMs());
    code = kErrorOperationAborted;
    return false;
  }
  return true;
}

bool FakeLine::sleepUnlessHungUp(uint32_t ms, uint32_t& code) {
  const uint32_t now = clock_.nowMs();
  // A hang-up due within the sleep stops the clock at that moment rather than after the full `ms`.
  if (hangUpSet_ && until(now, hangUpAt_) <= static_cast<int64_t>(ms)) {
    clock_.advanceTo(hangUpAt_);
    code = kErrorOperationAborted;
    return false;
  }
  clock_.advance(ms);
  return true;
}

void FakeLine::settleOutput() {
  if (outputQueue_.empty()) return;
  const uint32_t now = clock_.nowMs();
  // Nothing leaves while CTS is low.
  const uint32_t start = until(queueStartMs_, ctsLowUntil) > 0 ? ctsLowUntil : queueStartMs_;
  if (until(now, start) > 0) return;
  size_t due = outputQueue_.size();
  if (pacedAtLineRate) {
    // About ten bits a byte.
    const uint64_t carried = static_cast<uint64_t>(now - start) * settings.baudRate / 10000u;
    // Subtracting leftSinceStart_ leaves only bytes not yet delivered: at 115200 baud, 10 ms
    // carries 115 bytes, and after 100 delivered, 15 are due.
    due = std::min<uint64_t>(due, carried - std::min(carried, leftSinceStart_));
  }
  // boxTakesAtMost caps the total ever delivered; once it is reached, bytes stay queued until the
  // queue fills.
  due = std::min<uint64_t>(due, boxTakesAtMost - std::min<uint64_t>(boxTakesAtMost, written.size()));
  if (due == 0) return;
  std::vector<uint8_t> piece(outputQueue_.begin(), outputQueue_.begin() + static_cast<long>(due));
  outputQueue_.erase(outputQueue_.begin(), outputQueue_.begin() + static_cast<long>(due));
  leftSinceStart_ += due;
  deliver(std::move(piece));
}

void FakeLine::deliver(std::vector<uint8_t> bytes) {
  lastActivity_ = clock_.nowMs();
  written.insert(written.end(), bytes.begin(), bytes.end());
  writes.push_back({clock_.nowMs(), bytes});
  // onWrite runs after the bytes are recorded, so a handler already sees them in `written` and may
  // schedule replies.
  if (onWrite) onWrite(*this, bytes);
}

bool FakeLine::waitReadable(uint32_t timeoutMs) {
  // Data already due, or a hang-up already reached, makes the line readable without moving the
  // clock.
  if (pendingNow() > 0 || hungUp()) return true;
  const uint32_t now = clock_.nowMs();
  // The next moment something happens on the line: data or the hang-up.
  bool haveEvent = false;
  uint32_t next = 0;
  if (!chunks_.empty()) {
    haveEvent = true;
    next = chunks_.front().atMs;
  }
  if (hangUpSet_ && (!haveEvent || until(hangUpAt_, next) > 0)) {
    haveEvent = true;
    next = hangUpAt_;
  }
  if (!haveEvent && (timeoutMs == SerialPort::kWaitForever || now - lastActivity_ >= hangUpWhenIdleMs)) {
    // A box that will never say anything again: the line is as good as
    // dead. Report it as a hang-up so the code under test cannot wait for
    // ever.
    hangUpAt(now);
    return true;
  }
  if (timeoutMs == SerialPort::kWaitForever) {
    clock_.advanceTo(next);
    return true;
  }
  // An event within the timeout is waited for exactly; otherwise the whole timeout passes and the
  // wait returns false.
  if (haveEvent && until(now, next) <= static_cast<int64_t>(timeoutMs)) {
    clock_.advanceTo(next);
    return true;
  }
  clock_.advance(timeoutMs);
  return false;
}

FakePort::FakePort(std::shared_ptr<FakeLine> line, std::string path)
    : line_(std::move(line)), path_(std::move(path)) {
  line_->reopened();
}

bool FakePort::getSettings(LineSettings& out) {
  if (line_->failGetSettings) {
    setLastError(EIO);
    return false;
  }
  out = line_->settings;
  return true;
}

bool FakePort::applySettings(const LineSettings& s) {
  if (line_->failApplySettings) {
    setLastError(EINVAL);
    return false;
  }
  line_->settings = s;
  line_->applied.push_back({line_->clock().nowMs(), s});
  return true;
}

bool FakePort::getWriteTimeouts(WriteTimeouts& out) {
  out = line_->timeouts;
  return true;
}

bool FakePort::setWriteTimeouts(const WriteTimeouts& t) {
  line_->timeouts = t;
  return true;
}

long FakePort::read(uint8_t* buffer, size_t size) {
  if (!open_) {
    setLastError(EBADF);
    return -1;
  }
  return line_->read(buffer, size);
}

bool FakePort::write(const uint8_t* bytes, size_t size, size_t& written) {
  written = 0;
  if (!open_) {
    setLastError(EBADF);
    return false;
  }
  return line_->write(bytes, size, written, writeStallNotice_, writeWatch_);
}

bool FakePort::waitReadable(uint32_t timeoutMs) {
  // A closed port reports readable, so the caller goes on to read and gets EBADF instead of
  // waiting.
  if (!open_) return true;
  return line_->waitReadable(timeoutMs);
}

void FakePort::clearErrors() { ++line_->clearErrorCalls; }

void FakePort::close() {
  if (!open_) return;
  open_ = false;
  ++line_->closes;
}

FakeDevices::FakeDevices(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {
  // Each open records its path; failNextOpen fails one open with that error and is then cleared.
  setSerialDeviceOpener([this](const std::string& path) -> PortHandle {
    openedPaths.push_back(path);
    if (failNextOpen) {
      setLastError(failNextOpen);
      failNextOpen = 0;
      return nullptr;
    }
    return std::make_unique<FakePort>(line_, path);
  });
}

// Removes the opener, which captures this object, so it is not called after destruction.
FakeDevices::~FakeDevices() { setSerialDeviceOpener(nullptr); }

}  // namespace padload::test
