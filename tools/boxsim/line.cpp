#include "line.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace boxsim {

namespace {
// How long bytes seen at the wrong speed may wait for the tool to let go of
// the port before they count as sent at that speed.
constexpr Micros kCloseGrace = millis(200);
// What the box hands the kernel in one write.
constexpr size_t kSendChunk = 512;
// How long a device gets to send what the box wrote before its UART
// changes speed.
constexpr Micros kSpeedChangeDrain = millis(2000);
// Bytes from the tool the line holds that the box has not read yet. Beyond
// this the line takes nothing more from the kernel, so the tool's writes
// wait as they would for a UART that is still sending (or a box that holds
// CTS low): a stream then moves at the box's pace, and the box's replies
// reach the tool while it is still sending.
constexpr size_t kIntakeLimit = 4096;
// How often the box looks at the settings the tool holds the port with
// while nothing else wakes it. A tool that changes the speed, writes a byte
// and closes the port puts its old settings back before the box may get
// to that byte; the byte counts at the settings last seen while the tool
// held the port, so they must be recent: the tool's pause after a change
// (half a second) has to see many looks, even on a busy machine.
constexpr Micros kHeldSettingsLook = millis(10);
}  // namespace

double characterTime(unsigned ceilingBps, unsigned lineBps) {
  if (ceilingBps == 0) return 0;
  const unsigned bps = lineBps != 0 && lineBps < ceilingBps ? lineBps : ceilingBps;
  return 10e6 / bps;
}

Line::Line(PtyLink& link, LineTiming timing, Micros overallDeadline)
    : link_(link), timing_(timing), overallDeadline_(overallDeadline) {
  lastRead_.perByte = characterTime(timing.rateBps, 0);
}

void Line::setBoxSpeed(unsigned bps) {
  boxSpeed_ = bps;
  if (!link_.isDevice() || bps == 0) return;
  // A UART sends what it holds at the old speed, then switches.
  const Micros deadline = nowMicros() + kSpeedChangeDrain;
  flush(deadline);
  link_.drainOutput(deadline);
  std::string error;
  if (!link_.setBoxSpeed(bps, error)) std::fprintf(stderr, "boxsim: %s\n", error.c_str());
}

Micros Line::byteTime(double bytes) const { return paced() ? Micros(std::ceil(bytes * lastRead_.perByte)) : 0; }

Micros Line::dueOf(const Burst& burst, size_t index) const {
  return burst.firstDue + Micros(std::ceil(double(index) * burst.perByte));
}

double Line::sendingCharacterTime() const {
  if (!paced()) return 0;
  if (boxSpeed_ != 0) return characterTime(timing_.rateBps, boxSpeed_);
  return characterTime(timing_.rateBps, link_.toolHasPortOpen() || !heldSettings_ ? link_.settingsSeen().bps
                                                                                 : heldSettings_->bps);
}

bool Line::checkToolGone() {
  if (toolExitFd_ >= 0 && !toolExited_) {
    pollfd p{toolExitFd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) toolExited_ = true;
  }
  link_.updateOpeners();
  if (portWatchArmed_ && link_.everOpened() && !link_.toolHasPortOpen()) portClosed_ = true;
  return toolGone();
}

std::string Line::toolGoneReason() const {
  return toolExited_ ? "the tool exited" : "the tool closed the port";
}

LineEvent Line::writeFailure() const {
  if (link_.hungUp()) return LineEvent::HungUp;
  if (toolGone()) return LineEvent::ToolGone;
  if (nowMicros() >= overallDeadline_) return LineEvent::GaveUp;
  return LineEvent::HungUp;
}

// Takes everything the kernel holds as one burst. Its bytes follow one
// another on the line from the moment they were seen, or from the end of
// the previous burst when that is still on the line.
size_t Line::backlog() const {
  size_t held = 0;
  for (const Burst& b : incoming_) held += b.bytes.size() - b.taken;
  return held;
}

void Line::takeIn(Micros seen) {
  Burst burst;
  uint8_t buffer[4096];
  const size_t unread = backlog();
  size_t room = unread < kIntakeLimit ? kIntakeLimit - unread : 0;
  while (room > 0) {
    ssize_t n = ::read(link_.masterFd(), buffer, std::min(room, sizeof buffer));
    if (n > 0) {
      burst.bytes.insert(burst.bytes.end(), buffer, buffer + n);
      room -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (burst.bytes.empty()) return;
  LineSettingsSeen now = link_.settingsSeen();
  const std::optional<LineSettingsSeen> heldBefore = heldSettings_;
  const bool held = link_.updateOpeners();
  // A tool that writes and closes the port at once has put its old
  // settings back before the box got here: its bytes went out with the
  // settings it held the port with.
  if (held)
    heldSettings_ = now;
  else if (heldSettings_)
    now = *heldSettings_;
  burst.seen = seen;
  burst.settings = now;
  const bool canTell = link_.openWatchFd() >= 0 || toolExitFd_ >= 0;
  if (boxSpeed_ != 0 && now.bps != boxSpeed_) {
    // The tool puts back the settings it found when it closes the port, and
    // on a pseudo-terminal its last bytes may still wait for the box then.
    // A real UART has had them at the tool's speed by that time: so they
    // count here when the tool ran the box's speed and lets go right after.
    // The settings last seen while it held the port tell that too: a tool
    // between putting its settings back and closing the port still holds it.
    if (heldBefore && heldBefore->bps == boxSpeed_) {
      toolSettings_ = *heldBefore;
      toolSettingsKnown_ = true;
    }
    if (toolSettingsKnown_ && toolSettings_.bps == boxSpeed_ && canTell) {
      burst.suspect = true;
      burst.holdUntil = seen + kCloseGrace;
      burst.ifLetGo = toolSettings_;
      burst.settings = toolSettings_;
      burst.settings.bps = now.bps;  // until settled: the speed that was seen
    } else {
      discarded_ += burst.bytes.size();
      discardedAtBps_ = now.bps;
      return;
    }
  } else if (held && heldBefore && !(*heldBefore == now) && canTell) {
    // Other settings than at the last look, with the port still held: the
    // tool changed them before it wrote these bytes, or it is putting its
    // old ones back on its way out and wrote them before. Which one shows
    // when it lets go of the port, or not, right after.
    burst.suspect = true;
    burst.holdUntil = seen + kCloseGrace;
    burst.ifLetGo = *heldBefore;
    burst.keepIfHeld = true;
  } else if (held) {
    toolSettings_ = now;
    toolSettingsKnown_ = true;
  }
  // The bytes took the line at the speed the tool sent them with (a burst
  // at the wrong speed: the speed it held the port with).
  const bool wrongSpeed = burst.suspect && !burst.keepIfHeld;
  burst.perByte = characterTime(timing_.rateBps, wrongSpeed ? burst.ifLetGo.bps : burst.settings.bps);
  const double start = std::max(rxFreeAt_, double(seen));
  burst.firstDue = Micros(std::ceil(start + burst.perByte));
  rxFreeAt_ = start + double(burst.bytes.size()) * burst.perByte;
  incoming_.push_back(std::move(burst));
}

void Line::settleSuspects() {
  const Micros now = nowMicros();
  const bool letGo = toolExited_ || (link_.openWatchFd() >= 0 && !link_.toolHasPortOpen());
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (!it->suspect) {
      ++it;
      continue;
    }
    if (letGo) {
      it->suspect = false;
      it->settings = it->ifLetGo;
      ++it;
    } else if (now >= it->holdUntil && it->keepIfHeld) {
      it->suspect = false;
      ++it;
    } else if (now >= it->holdUntil) {
      discarded_ += it->bytes.size();
      discardedAtBps_ = it->settings.bps;
      it = incoming_.erase(it);
    } else {
      ++it;
    }
  }
}

void Line::sendDue() {
  if (link_.hungUp()) return;
  while (!outgoing_.empty()) {
    const Micros now = nowMicros();
    uint8_t chunk[kSendChunk];
    size_t count = 0;
    while (count < outgoing_.size() && count < kSendChunk && outgoing_[count].due <= now) {
      chunk[count] = outgoing_[count].byte;
      ++count;
    }
    if (count == 0) return;
    ssize_t n = ::write(link_.masterFd(), chunk, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The tool is not reading and the line's buffer is full: the rest
      // goes when poll() says there is room.
      outputFull_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      txLate_.note(now - outgoing_.front().due);
      outgoing_.pop_front();
    }
  }
}

bool Line::service(Micros until) {
  if (link_.hungUp()) return false;
  Micros wake = std::min(until, overallDeadline_);
  if (!outgoing_.empty() && !outputFull_) wake = std::min(wake, outgoing_.front().due);
  for (const Burst& b : incoming_)
    if (b.suspect) wake = std::min(wake, b.holdUntil);
  if (link_.toolHasPortOpen() && !link_.isDevice()) wake = std::min(wake, nowMicros() + kHeldSettingsLook);
  const short takeMore = backlog() < kIntakeLimit ? POLLIN : 0;
  pollfd fds[3] = {{link_.masterFd(), short(takeMore | (outputFull_ ? POLLOUT : 0)), 0},
                   {link_.openWatchFd(), POLLIN, 0},
                   {toolExited_ ? -1 : toolExitFd_, POLLIN, 0}};
  timespec storage{};
  int ready = ppoll(fds, 3, timeLeft(wake, storage), nullptr);
  if (ready < 0 && errno != EINTR) return false;
  const Micros now = nowMicros();
  // While the box waits, note the settings the tool holds the port with,
  // for bytes it writes just before it closes.
  if (ready == 0 && link_.toolHasPortOpen()) heldSettings_ = link_.settingsSeen();
  if (ready > 0) {
    // A device whose other end went away (an adapter pulled, the relay
    // ended) reports that on every poll: the line is gone.
    if ((fds[0].revents & (POLLHUP | POLLERR)) && !(fds[0].revents & POLLIN)) {
      link_.hangUp();
      return false;
    }
    if (fds[0].revents & POLLOUT) outputFull_ = false;
    if (fds[0].revents & POLLIN) takeIn(now);
    if ((fds[1].revents | fds[2].revents) & POLLIN) checkToolGone();
  }
  sendDue();
  settleSuspects();
  return !link_.hungUp();
}

LineEvent Line::read(uint8_t* buffer, size_t max, size_t& got, Micros deadline, size_t want) {
  got = 0;
  checkToolGone();
  for (;;) {
    if (link_.hungUp()) return LineEvent::HungUp;
    while (!incoming_.empty() && incoming_.front().taken == incoming_.front().bytes.size()) incoming_.pop_front();
    Micros wake = kNoDeadline;
    if (!incoming_.empty()) {
      Burst& burst = incoming_.front();
      if (!burst.suspect) {
        const size_t left = burst.bytes.size() - burst.taken;
        const size_t wanted = std::min({std::max<size_t>(want, 1), left, max});
        const Micros needed = dueOf(burst, burst.taken + wanted - 1);
        const Micros now = nowMicros();
        if (needed <= now) {
          size_t n = wanted;
          while (n < std::min(left, max) && dueOf(burst, burst.taken + n) <= now) ++n;
          std::copy_n(burst.bytes.begin() + long(burst.taken), n, buffer);
          lastRead_.firstDue = dueOf(burst, burst.taken);
          burst.taken += n;
          got = n;
          rxLate_.note(now - needed);
          lastRead_.settings = burst.settings;
          lastRead_.seen = burst.seen;
          lastRead_.due = dueOf(burst, burst.taken - 1);
          lastRead_.perByte = burst.perByte;
          return LineEvent::Data;
        }
        wake = needed;
      } else {
        wake = burst.holdUntil;
      }
    } else if (toolGone()) {
      // What the tool sent before it went still counts: take in the rest.
      if (!service(nowMicros())) return LineEvent::HungUp;
      if (incoming_.empty()) return LineEvent::ToolGone;
      continue;
    }
    const Micros now = nowMicros();
    if (now >= overallDeadline_) return LineEvent::GaveUp;
    if (now >= deadline) return LineEvent::Timeout;
    if (!service(std::min(wake, deadline))) return LineEvent::HungUp;
  }
}

LineEvent Line::readByte(uint8_t& byte, Micros deadline) {
  size_t got = 0;
  return read(&byte, 1, got, deadline);
}

bool Line::write(std::span<const uint8_t> bytes) {
  if (link_.hungUp() || toolGone()) return false;
  const double now = double(nowMicros());
  const double perByte = sendingCharacterTime();
  for (uint8_t byte : bytes) {
    // Each character in its own slot on the line; it is the tool's once
    // its stop bit is through, and the reply delay on top of that.
    const double slot = std::max(txFreeAt_, now);
    txFreeAt_ = slot + perByte;
    lastDelivery_ = Micros(std::ceil(txFreeAt_)) + timing_.replyDelay;
    outgoing_.push_back({byte, lastDelivery_});
  }
  sendDue();
  return !link_.hungUp();
}

bool Line::write(std::string_view text) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

LineEvent Line::flush(Micros deadline) {
  while (!outgoing_.empty()) {
    if (link_.hungUp()) return LineEvent::HungUp;
    const Micros now = nowMicros();
    if (now >= overallDeadline_) return LineEvent::GaveUp;
    if (now >= deadline) return LineEvent::Timeout;
    if (!service(deadline)) return LineEvent::HungUp;
  }
  return LineEvent::Data;
}

LineEvent Line::standStill(Micros until) {
  for (;;) {
    if (link_.hungUp()) return LineEvent::HungUp;
    if (checkToolGone()) return LineEvent::ToolGone;
    const Micros now = nowMicros();
    if (now >= overallDeadline_) return LineEvent::GaveUp;
    if (now >= until) return LineEvent::Timeout;
    pollfd fds[2] = {{link_.openWatchFd(), POLLIN, 0}, {toolExited_ ? -1 : toolExitFd_, POLLIN, 0}};
    timespec storage{};
    // Without a device watch the tool's close is seen only on the next turn.
    const Micros wake = link_.openWatchFd() >= 0 ? std::min(until, overallDeadline_)
                                                 : std::min({until, overallDeadline_, now + millis(100)});
    if (ppoll(fds, 2, timeLeft(wake, storage), nullptr) < 0 && errno != EINTR) return LineEvent::HungUp;
  }
}

LineEvent Line::pause(Micros until) {
  for (;;) {
    if (link_.hungUp()) return LineEvent::HungUp;
    if (nowMicros() >= until) return LineEvent::Timeout;
    if (!service(until)) return LineEvent::HungUp;
  }
}

}  // namespace boxsim
