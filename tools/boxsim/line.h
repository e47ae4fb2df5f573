#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "monotonic.h"
#include "pty_link.h"

namespace boxsim {

// What a wait on the line ended with.
enum class LineEvent {
  Data,      // bytes arrived
  Timeout,   // the caller's deadline passed
  ToolGone,  // the tool exited, or closed the port while a box was talking to it
  GaveUp,    // boxsim's overall time limit passed
  HungUp,    // boxsim itself hung the line up
};

// How the line is timed: whether it is paced and how fast it may go at
// most (0: unpaced), and the time every byte the box sends takes to reach
// the tool on top of its line time (a USB adapter's latency timer).
struct LineTiming {
  unsigned rateBps = 0;
  Micros replyDelay = 0;
};

// Microseconds one character (10 bits) takes on a paced line set to
// `lineBps` (0: not known) that carries at most `ceilingBps`; 0 unpaced.
double characterTime(unsigned ceilingBps, unsigned lineBps);

// How often the box itself was late with a byte, and by how much at worst.
struct Lateness {
  static constexpr Micros kNoticeable = millis(1);
  uint64_t noticeable = 0;  // later than kNoticeable
  Micros worst = 0;
  void note(Micros late) {
    if (late > kNoticeable) ++noticeable;
    if (late > worst) worst = late;
  }
};

// The serial line as the box's UART sees it.
//
// Every wait is one poll() on the pseudo-terminal, the device watch and the
// tool's exit. Whatever the tool sends is taken from the kernel as soon as
// it is there and stamped with the time each byte completes on the line at
// the speed the tool sent it with; the box gets a byte once that time has come, so a box that
// was held up catches up instead of losing the time. What the box sends
// waits in a queue until its own line time (and the reply delay) has
// passed (at the box's own speed), and the box goes on meanwhile, as with
// a UART's transmit FIFO. Paced, no byte goes faster than the timing's rate.
// Bytes that arrive while the tool runs the line at another speed than the
// box listens at are lost, as a real UART would misread them.
class Line {
public:
  Line(PtyLink& link, LineTiming timing, Micros overallDeadline);

  // The speed the box listens at; 0 accepts any. On a device the box's
  // UART changes to it once what the box has sent is out.
  void setBoxSpeed(unsigned bps);
  unsigned boxSpeed() const { return boxSpeed_; }
  // A descriptor that becomes readable when the tool's process ends.
  void watchToolProcess(int exitFd) { toolExitFd_ = exitFd; }
  // While armed, the tool closing the port counts as the tool going away.
  void armPortWatch(bool armed) {
    portWatchArmed_ = armed;
    portClosed_ = false;
  }

  // Waits until at least one byte is there (at most `max`), or until the
  // deadline passes or the tool goes away. With `want` above one, waits on
  // until that many bytes are there when the tool has already sent them,
  // so a block is taken in one go rather than byte by byte. A read returns
  // bytes of one write of the tool only: settings() then belong to all.
  LineEvent read(uint8_t* buffer, size_t max, size_t& got, Micros deadline, size_t want = 1);
  LineEvent readByte(uint8_t& byte, Micros deadline);
  // Queues bytes for the tool. False when the line is hung up or the tool
  // is gone already; otherwise they go out at the line rate while the box
  // goes on.
  bool write(std::span<const uint8_t> bytes);
  bool write(std::string_view text);
  // Waits until everything written has reached the tool.
  LineEvent flush(Micros deadline);
  // Lets time pass while the line goes on carrying bytes both ways.
  LineEvent pause(Micros until);

  // Neither takes a byte from the tool nor sends one until the tool goes
  // away or `until` passes: a box that has stopped listening. What the tool
  // writes meanwhile stays in the kernel, which then refuses more.
  LineEvent standStill(Micros until);

  // Why the last write failed, as the event a read would have ended with.
  LineEvent writeFailure() const;

  void hangUp() { link_.hangUp(); }
  bool toolExited() const { return toolExited_; }
  // Why the tool is gone, for the verdict line.
  std::string toolGoneReason() const;

  // The line settings under which the bytes of the last read were sent.
  const LineSettingsSeen& settings() const { return lastRead_.settings; }
  // When the first byte of the last read was taken from the kernel, and
  // when its last byte had completed on the line.
  Micros lastReadSeen() const { return lastRead_.seen; }
  Micros lastReadFirstDue() const { return lastRead_.firstDue; }
  Micros lastReadDue() const { return lastRead_.due; }
  // When the last byte written reaches the tool.
  Micros lastDelivery() const { return lastDelivery_; }

  // Bytes dropped because the line ran at the wrong speed, and that speed.
  uint64_t discardedBytes() const { return discarded_; }
  unsigned discardedAtBps() const { return discardedAtBps_; }

  bool paced() const { return timing_.rateBps != 0; }
  // Time of `bytes` characters (10 bits each) at the speed of the last
  // bytes read, 0 when unpaced.
  Micros byteTime(double bytes) const;
  Micros replyDelay() const { return timing_.replyDelay; }
  // How late the box took bytes and sent them compared with the line's
  // schedule, over the whole run.
  const Lateness& receiveLateness() const { return rxLate_; }
  const Lateness& sendLateness() const { return txLate_; }

private:
  // Bytes of one read() from the kernel, in the order they arrived.
  struct Burst {
    std::vector<uint8_t> bytes;
    size_t taken = 0;
    Micros seen = 0;        // when boxsim took them from the kernel
    Micros firstDue = 0;    // when the first had completed on the line
    double perByte = 0;     // microseconds each took on the line
    LineSettingsSeen settings;
    // Arrived with settings the tool may have put in place only after
    // sending them (its own on the way out): held until holdUntil, then
    // taken with ifLetGo when the tool let go of the port by then, or else
    // with `settings` (keepIfHeld) or not at all (a wrong speed).
    bool suspect = false;
    Micros holdUntil = 0;
    LineSettingsSeen ifLetGo;
    bool keepIfHeld = false;
  };
  struct Outgoing {
    uint8_t byte;
    Micros due;  // when it reaches the tool
  };

  Micros dueOf(const Burst& burst, size_t index) const;
  // The time of a character the box sends: at its own speed, or the line's
  // when it takes any.
  double sendingCharacterTime() const;
  // Bytes taken in from the tool that the box has not read yet.
  size_t backlog() const;
  // One wait: until `until`, data from the tool, the tool's end or a change
  // of the device's openers, then takes in and sends out what is due.
  // False when the line is hung up.
  bool service(Micros until);
  void takeIn(Micros seen);
  void sendDue();
  void settleSuspects();
  // Polls the tool's process and the slave's openers; true when gone.
  bool checkToolGone();
  bool toolGone() const { return toolExited_ || (portWatchArmed_ && portClosed_); }

  PtyLink& link_;
  LineTiming timing_;
  Micros overallDeadline_;
  unsigned boxSpeed_ = 0;
  int toolExitFd_ = -1;
  bool portWatchArmed_ = false;
  bool toolExited_ = false;
  bool portClosed_ = false;

  std::deque<Burst> incoming_;
  double rxFreeAt_ = 0;  // when the last byte taken in completes on the line
  std::deque<Outgoing> outgoing_;
  double txFreeAt_ = 0;  // when the line to the tool is free for the next byte
  bool outputFull_ = false;
  Micros lastDelivery_ = 0;
  struct {
    LineSettingsSeen settings;
    Micros seen = 0;
    Micros firstDue = 0;
    Micros due = 0;
    double perByte = 0;
  } lastRead_;
  // The settings of the last bytes taken in while the tool held the port
  // at the box's speed: its own, even after it put its old ones back.
  LineSettingsSeen toolSettings_;
  bool toolSettingsKnown_ = false;
  // The settings last seen while the tool held the port.
  std::optional<LineSettingsSeen> heldSettings_;
  uint64_t discarded_ = 0;
  unsigned discardedAtBps_ = 0;
  Lateness rxLate_, txLate_;
};

}  // namespace boxsim
