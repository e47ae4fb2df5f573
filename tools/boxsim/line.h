#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// The serial line as the box's UART sees it: reads wait with poll() until
// bytes come or a deadline passes, both directions can be paced to a line
// rate, and bytes that arrive while the tool runs the line at another speed
// than the box listens at are lost, as a real UART would misread them.
class Line {
public:
  // lineRateBps 0: unpaced. overallDeadline: the time boxsim gives up.
  Line(PtyLink& link, unsigned lineRateBps, Micros overallDeadline);

  // The speed the box listens at; 0 accepts any.
  void setBoxSpeed(unsigned bps) { boxSpeed_ = bps; }
  // A descriptor that becomes readable when the tool's process ends.
  void watchToolProcess(int exitFd) { toolExitFd_ = exitFd; }
  // While armed, the tool closing the port counts as the tool going away.
  void armPortWatch(bool armed) {
    portWatchArmed_ = armed;
    portClosed_ = false;
  }

  // Waits until at least one byte is there (at most `max`), or until the
  // deadline passes or the tool goes away.
  LineEvent read(uint8_t* buffer, size_t max, size_t& got, Micros deadline);
  // Waits for one byte.
  LineEvent readByte(uint8_t& byte, Micros deadline);
  // Sends bytes at the line rate. False when the line is hung up, the tool is
  // gone or the overall limit passed before all were out.
  bool write(std::span<const uint8_t> bytes);
  bool write(std::string_view text);

  // Why the last write failed, as the event a read would have ended with.
  LineEvent writeFailure() const;

  void hangUp() { link_.hangUp(); }
  bool toolExited() const { return toolExited_; }
  // Why the tool is gone, for the verdict line.
  std::string toolGoneReason() const;

  // Bytes dropped because the line ran at the wrong speed, and that speed.
  uint64_t discardedBytes() const { return discarded_; }
  unsigned discardedAtBps() const { return discardedAtBps_; }

  bool paced() const { return lineRateBps_ != 0; }
  // Time of `bytes` characters on the line (10 bits each), 0 when unpaced.
  Micros byteTime(double bytes) const;

private:
  // Polls the tool's process and the slave's openers; true when gone.
  bool checkToolGone();
  // How many bytes the receiver may take now; waits (until at most
  // `deadline`) when the line rate allows none yet.
  size_t pacedAllowance(Micros deadline);
  // Notes the speed the tool runs the line at while it holds the port.
  void sampleToolSpeed();
  // Whether bytes read while the line shows the wrong speed were still
  // sent at the tool's own speed, before it restored the line on closing.
  bool sentBeforeClose();

  PtyLink& link_;
  unsigned lineRateBps_;
  Micros overallDeadline_;
  unsigned boxSpeed_ = 0;
  int toolExitFd_ = -1;
  bool portWatchArmed_ = false;
  bool toolExited_ = false;
  bool portClosed_ = false;
  double rxFreeAt_ = 0;  // microseconds: when the last byte taken had fully arrived
  double txFreeAt_ = 0;  // microseconds: when the line is free for the next byte
  unsigned lastSampleBps_ = 0;  // the last speed seen while the tool held the port
  unsigned toolSpeedBps_ = 0;   // a speed seen twice in a row there: the tool's own
  uint64_t discarded_ = 0;
  unsigned discardedAtBps_ = 0;
};

}  // namespace boxsim
