#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/port/quiet_wait.h"
#include "platform/port/serial_port.h"

namespace padload {

// The block size of the menu bootloaders' streams: the most one write
// offers, and the most one read of the box's text takes.
inline constexpr size_t kTransferBlockSize = 10240;
// What every caller gives the box to take bytes or say something.
inline constexpr uint32_t kTransferIdleTimeoutMs = 120000;

// When a stream's time runs out.
enum class StreamLimit {
  // The box neither took a byte nor said anything for limitMs.
  SinceLastSign,
  // The whole stream took longer than limitMs, counted from the first
  // byte the box took.
  FromFirstByteTaken,
};

struct StreamTerms {
  StreamLimit limit = StreamLimit::SinceLastSign;
  uint32_t limitMs = kTransferIdleTimeoutMs;  // 0: no limit
  // A line that hung up ends the stream in the turn it is seen; otherwise
  // only in a turn in which no byte moved either way.
  bool hangUpEndsAtOnce = false;
};

// What one kind of stream does its own way around the loop.
class StreamRules {
public:
  virtual ~StreamRules() = default;
  // Judges one read of the box's text (a NUL follows its last byte): 0 to
  // go on, or the code that ends the stream.
  virtual uint32_t judge(std::span<const uint8_t> reply) = 0;
  // After each write, before the box's text is read; `sentBefore` counts
  // the bytes of this send() the box had taken before the write.
  virtual void afterWrite(size_t sentBefore) { (void)sentBefore; }
  // At the end of every turn after which the stream goes on; `sent` counts
  // the bytes of this send() the box has taken so far.
  virtual void afterTurn(size_t sent) { (void)sent; }
};

// The loop every stream to a menu bootloader runs: offer bytes, read what
// the box says, judge it, and wait briefly in the kernel when nothing
// moved. A box that holds the line for long is announced to the operator
// (QuietWait) well before the limit: kQuietFlashNoticeMs after it last took
// a byte or said anything, whatever the write time-outs (the writes tell
// the quiet time when bytes move, and give the notice in their waits).
class StreamSender {
public:
  StreamSender(SerialPort& port, const StreamTerms& terms, StreamRules& rules);

  // Offers `bytes` to the box until it has taken them all. 0, or the code
  // that ends the stream: the rules' verdict, ERR_TIMEOUT, or the port's
  // code (kErrorOperationAborted for a line that hung up).
  uint32_t send(std::span<const uint8_t> bytes);

private:
  bool wholeStreamTimedOut(size_t written);

  SerialPort& port_;
  StreamTerms terms_;
  StreamRules& rules_;
  bool taken_ = false;      // the box has taken a byte
  uint32_t takenSinceMs_;   // when it took the first
  QuietWait quiet_;
  uint8_t reply_[kTransferBlockSize + 1] = {};
};

}  // namespace padload
