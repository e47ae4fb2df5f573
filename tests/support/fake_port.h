#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/port/line_output.h"
#include "platform/port/serial_port.h"
#include "virtual_clock.h"

namespace padload::test {

// The box's end of a scripted serial line, shared between the test and the
// FakePort objects the code under test opens and closes. Bytes are scheduled
// at virtual times; a read at time t gets everything due by t. A reactive box
// reacts to what the tool writes through onWrite.
//
// The tool's bytes pass through an output queue, as in a real port: a write
// lasts until its bytes have left on the line (under the same write rule as
// the POSIX port), CTS held low keeps them queued, and with
// pacedAtLineRate they leave at the line's byte rate.
class FakeLine : private LineOutput {
public:
  explicit FakeLine(VirtualClock& clock) : clock_(clock), lastActivity_(clock.nowMs()) {}

  // What the device's output buffer holds at most.
  static constexpr size_t kOutputCapacity = 4096;

  // --- the box side ---------------------------------------------------------
  // Bytes that arrive `delayMs` after now (0: at once).
  void send(std::string_view bytes, uint32_t delayMs = 0);
  void sendBytes(std::span<const uint8_t> bytes, uint32_t delayMs = 0);
  // Bytes that arrive at an absolute virtual time.
  void sendAt(uint32_t atMs, std::string_view bytes);
  // The line hangs up at an absolute time: reads, writes and a write's
  // waits then fail with the operation-aborted code, until a port is opened
  // on the line again.
  void hangUpAt(uint32_t atMs);
  // Called with the tool's bytes as they reach the box: once per write
  // call when the line takes them at once.
  std::function<void(FakeLine& line, std::span<const uint8_t> bytes)> onWrite;

  // --- faults ---------------------------------------------------------------
  // The next read fails with this code.
  void failNextRead(uint32_t code) { readFailure_ = code; }
  // The next write fails with this code.
  void failNextWrite(uint32_t code) { writeFailure_ = code; }
  // Writes take this long per call (the clock advances by it), to make a
  // write late.
  uint32_t writeDelayMs = 0;
  // CTS held low until this time: the queued bytes do not leave, so a write
  // with a write time-out sends nothing, takes its whole time-out and fails
  // with the counter time-out; a write without one waits until the time.
  uint32_t ctsLowUntil = 0;
  // Bytes leave at a tenth of the baud rate per second, like a UART's; off,
  // they leave at once, like a pseudo-terminal's.
  bool pacedAtLineRate = false;
  // The buffer does not say what it holds (a pseudo-terminal, whose
  // TIOCOUTQ says 0 while the other end has not read): a write is over
  // once the buffer took its bytes.
  bool queueHidden = false;
  // The box takes this many of the tool's bytes in all, then no more (it
  // fell silent, or its program was stopped): the rest stay in the buffer.
  uint64_t boxTakesAtMost = UINT64_MAX;
  // A line on which nothing has happened for this long (no byte scheduled,
  // none written) hangs up, so code that waits for a silent box cannot keep
  // a test running for ever.
  uint32_t hangUpWhenIdleMs = 3600u * 1000u;
  bool failGetSettings = false;
  bool failApplySettings = false;

  // --- what the tool did -------------------------------------------------------
  std::vector<uint8_t> written;        // every byte of the tool that left on the line, in order
  std::string writtenText() const { return std::string(written.begin(), written.end()); }
  struct WriteEvent { uint32_t atMs; std::vector<uint8_t> bytes; };
  std::vector<WriteEvent> writes;      // each piece that left, with its time (an empty write: empty)
  struct SettingsEvent { uint32_t atMs; LineSettings settings; };
  std::vector<SettingsEvent> applied;  // each applySettings with its time
  LineSettings settings;               // current settings
  WriteTimeouts timeouts;              // current write time-outs
  int opens = 0, closes = 0, reads = 0, clearErrorCalls = 0;

  // --- used by FakePort ------------------------------------------------------
  VirtualClock& clock() { return clock_; }
  long read(uint8_t* buffer, size_t size);
  bool write(const uint8_t* bytes, size_t size, size_t& written, const WriteStallNotice& stall = {},
             QuietWait* watch = nullptr);
  bool waitReadable(uint32_t timeoutMs);
  size_t pendingNow() const;  // bytes due by now and not yet read
  void reopened();            // a FakePort was opened on the line

private:
  // LineOutput: the output queue.
  long offer(const uint8_t* bytes, size_t size, uint32_t& code) override;
  bool awaitRoom(uint32_t ms, uint32_t& code) override;
  long queued(uint32_t& code) override;
  bool pause(uint32_t ms, uint32_t& code) override;
  void dropQueued() override { outputQueue_.clear(); }
  uint32_t nowMs() override { return clock_.nowMs(); }
  uint32_t baudRate() override { return settings.baudRate; }
  // Moves the bytes that have left by now from the queue to the box.
  void settleOutput();
  void deliver(std::vector<uint8_t> bytes);
  // Advances the clock by up to `ms`, stopping at a hang-up; false then.
  bool sleepUnlessHungUp(uint32_t ms, uint32_t& code);

  struct Chunk { uint32_t atMs; std::vector<uint8_t> bytes; };
  bool hungUp() const;
  std::vector<uint8_t> outputQueue_;
  uint32_t queueStartMs_ = 0;  // when the queue last became non-empty
  uint64_t leftSinceStart_ = 0;
  VirtualClock& clock_;
  std::deque<Chunk> chunks_;  // kept in time order
  bool hangUpSet_ = false;
  uint32_t hangUpAt_ = 0;
  uint32_t readFailure_ = 0, writeFailure_ = 0;
  uint32_t lastActivity_ = 0;
};

// The tool's end: a SerialPort on a FakeLine.
class FakePort final : public SerialPort {
public:
  explicit FakePort(std::shared_ptr<FakeLine> line, std::string path = "/dev/fake");
  ~FakePort() override { close(); }

  const std::string& path() const override { return path_; }
  bool getSettings(LineSettings& out) override;
  bool applySettings(const LineSettings& s) override;
  bool getWriteTimeouts(WriteTimeouts& out) override;
  bool setWriteTimeouts(const WriteTimeouts& t) override;
  long read(uint8_t* buffer, size_t size) override;
  bool write(const uint8_t* bytes, size_t size, size_t& written) override;
  bool waitReadable(uint32_t timeoutMs) override;
  void clearErrors() override;
  void close() override;
  bool isOpen() const override { return open_; }

private:
  std::shared_ptr<FakeLine> line_;
  std::string path_;
  bool open_ = true;
};

// Makes openSerialDevice() hand out FakePorts on `line` (every path) for its
// lifetime; each open counts in line->opens.
class FakeDevices {
public:
  explicit FakeDevices(std::shared_ptr<FakeLine> line);
  ~FakeDevices();
  std::vector<std::string> openedPaths;
  // When set, the next open fails with this code.
  uint32_t failNextOpen = 0;

private:
  std::shared_ptr<FakeLine> line_;
};

}  // namespace padload::test
