#include "line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <unistd.h>

namespace boxsim {

namespace {
// A UART takes a few characters at once from its receive FIFO; pacing lets
// that many accumulate after an idle spell instead of one at a time.
constexpr double kReceiveFifoBytes = 16;

// While the tool holds the port the line's speed is looked at this often.
// The tool pauses far longer around a speed change of its own; restoring
// its old settings on closing is followed by the close at once.
constexpr int kSpeedSampleMs = 20;
// How long bytes seen at the wrong speed may wait for the tool to let go of
// the port before they count as sent at that speed.
constexpr Micros kCloseGraceMicros = 200'000;
}  // namespace

Line::Line(PtyLink& link, unsigned lineRateBps, Micros overallDeadline)
    : link_(link), lineRateBps_(lineRateBps), overallDeadline_(overallDeadline) {}

Micros Line::byteTime(double bytes) const {
  return paced() ? Micros(std::ceil(bytes * 10e6 / lineRateBps_)) : 0;
}

bool Line::checkToolGone() {
  if (toolExitFd_ >= 0 && !toolExited_) {
    pollfd p{toolExitFd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) toolExited_ = true;
  }
  link_.updateOpeners();
  if (portWatchArmed_ && link_.everOpened() && !link_.toolHasPortOpen()) portClosed_ = true;
  return toolExited_ || (portWatchArmed_ && portClosed_);
}

std::string Line::toolGoneReason() const {
  return toolExited_ ? "the tool exited" : "the tool closed the port";
}

LineEvent Line::writeFailure() const {
  if (link_.hungUp()) return LineEvent::HungUp;
  if (toolExited_ || (portWatchArmed_ && portClosed_)) return LineEvent::ToolGone;
  if (nowMicros() >= overallDeadline_) return LineEvent::GaveUp;
  return LineEvent::HungUp;
}

size_t Line::pacedAllowance(Micros deadline) {
  const double perByte = 10e6 / lineRateBps_;
  for (;;) {
    double now = double(nowMicros());
    double base = std::max(rxFreeAt_, now - kReceiveFifoBytes * perByte);
    auto allowed = size_t((now - base) / perByte);
    if (allowed > 0) {
      rxFreeAt_ = base;
      return allowed;
    }
    auto next = Micros(std::ceil(base + perByte));
    if (next > deadline) {
      sleepUntil(deadline);
      return 0;
    }
    sleepUntil(next);
  }
}

void Line::sampleToolSpeed() {
  if (boxSpeed_ == 0 || !link_.toolHasPortOpen()) return;
  const unsigned speed = link_.speedBps();
  // A close may have come between the two looks.
  if (!link_.updateOpeners()) return;
  if (speed == lastSampleBps_) toolSpeedBps_ = speed;
  lastSampleBps_ = speed;
}

// The tool puts back the settings it found when it closes the port, and on
// a pseudo-terminal its last bytes may still wait for the box then. A real
// UART has sent them by that time at the tool's speed: so do they here when
// that speed was the box's and the tool lets go of the port right after.
bool Line::sentBeforeClose() {
  if (toolSpeedBps_ != boxSpeed_ || (link_.openWatchFd() < 0 && toolExitFd_ < 0)) return false;
  const Micros until = nowMicros() + kCloseGraceMicros;
  for (;;) {
    link_.updateOpeners();
    pollfd exit{toolExitFd_, POLLIN, 0};
    const bool exited = toolExitFd_ >= 0 && poll(&exit, 1, 0) > 0;
    if (exited || (link_.openWatchFd() >= 0 && !link_.toolHasPortOpen())) return true;
    if (nowMicros() >= until) return false;
    pollfd fds[2] = {{link_.openWatchFd(), POLLIN, 0}, {toolExitFd_, POLLIN, 0}};
    poll(fds, 2, pollTimeoutMs(until));
  }
}

LineEvent Line::read(uint8_t* buffer, size_t max, size_t& got, Micros deadline) {
  got = 0;
  for (;;) {
    if (link_.hungUp()) return LineEvent::HungUp;
    Micros until = std::min(deadline, overallDeadline_);
    // A tool already gone gets no wait, but what it sent before still counts.
    const bool gone = checkToolGone();
    sampleToolSpeed();
    int waitMs = gone ? 0 : pollTimeoutMs(until);
    if (boxSpeed_ != 0 && link_.toolHasPortOpen() && (waitMs < 0 || waitMs > kSpeedSampleMs)) waitMs = kSpeedSampleMs;
    pollfd fds[3] = {{link_.masterFd(), POLLIN, 0}, {link_.openWatchFd(), POLLIN, 0}, {toolExitFd_, POLLIN, 0}};
    int ready = poll(fds, 3, waitMs);
    if (ready < 0 && errno != EINTR) return LineEvent::HungUp;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      size_t allowed = paced() ? std::min(max, pacedAllowance(until)) : max;
      if (allowed > 0) {
        ssize_t n = ::read(link_.masterFd(), buffer, allowed);
        if (n > 0) {
          if (paced()) rxFreeAt_ += double(n) * 10e6 / lineRateBps_;
          unsigned speed = link_.speedBps();
          if (boxSpeed_ != 0 && speed != boxSpeed_ && !sentBeforeClose()) {
            discarded_ += uint64_t(n);
            discardedAtBps_ = speed;
            continue;
          }
          got = size_t(n);
          return LineEvent::Data;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return LineEvent::HungUp;
      }
    }
    if (gone || checkToolGone()) return LineEvent::ToolGone;
    Micros now = nowMicros();
    if (now >= overallDeadline_) return LineEvent::GaveUp;
    if (now >= deadline) return LineEvent::Timeout;
  }
}

LineEvent Line::readByte(uint8_t& byte, Micros deadline) {
  size_t got = 0;
  return read(&byte, 1, got, deadline);
}

bool Line::write(std::span<const uint8_t> bytes) {
  const double perByte = paced() ? 10e6 / lineRateBps_ : 0;
  size_t done = 0;
  while (done < bytes.size()) {
    if (link_.hungUp()) return false;
    size_t chunk = bytes.size() - done;
    double slot = 0;
    if (paced()) {
      // One character at a time, each in its own slot on the line.
      slot = std::max(txFreeAt_, double(nowMicros()));
      sleepUntil(Micros(std::ceil(slot)));
      chunk = 1;
    }
    ssize_t n = ::write(link_.masterFd(), bytes.data() + done, chunk);
    if (n > 0) {
      done += size_t(n);
      if (paced()) txFreeAt_ = slot + perByte;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The tool is not reading and the line's buffer is full: wait for room,
    // but not past the overall limit or the tool's end.
    if (checkToolGone() || nowMicros() >= overallDeadline_) return false;
    pollfd fds[2] = {{link_.masterFd(), POLLOUT, 0}, {toolExitFd_, POLLIN, 0}};
    poll(fds, 2, std::min(pollTimeoutMs(overallDeadline_), 1000));
  }
  return true;
}

bool Line::write(std::string_view text) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace boxsim
