/*
 * Wraps a serial port so that each call goes to the inner port and, depending on its outcome, a
 * record is appended to the trace log, timed in microseconds from originUs. Where recording
 * follows a call whose error code the caller may read, the code is saved and restored around the
 * append. TracingPort remembers the last settings it recorded and whether a hang-up was already
 * noted, so repeats add nothing.
 */
#include "trace/tracing_port.h"

#include <string>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/last_error.h"
#include "trace/trace_format.h"

namespace padload {

namespace {

class TracingPort final : public SerialPort {
public:
  TracingPort(PortHandle inner, std::shared_ptr<TraceLog> log, uint64_t originUs)
      : inner_(std::move(inner)), log_(std::move(log)), originUs_(originUs) {
    identity_ = inner_->identity();
    // Recorded at construction, so each port's records begin with its open line.
    record("open " + inner_->path());
    if (!identity_.description.empty()) log_->append("# the device: " + identity_.description + "\n");
  }
  ~TracingPort() override { close(); }

  const std::string& path() const override { return inner_->path(); }
  bool getSettings(LineSettings& out) override { return inner_->getSettings(out); }
  bool applySettings(const LineSettings& settings) override {
    const bool ok = inner_->applySettings(settings);
    // Only a successful change is recorded; applying the same settings again adds no line.
    if (ok && !(settings == lastSettings_)) {
      lastSettings_ = settings;
      log_->append(traceLine(now(), settings));
    }
    return noteHangUp(ok);
  }
  bool getWriteTimeouts(WriteTimeouts& out) override { return inner_->getWriteTimeouts(out); }
  bool setWriteTimeouts(const WriteTimeouts& timeouts) override {
    const bool ok = inner_->setWriteTimeouts(timeouts);
    if (ok) record("writes " + std::to_string(timeouts.perByteMs) + " " + std::to_string(timeouts.constantMs));
    return ok;
  }
  long read(uint8_t* buffer, size_t size) override {
    const long n = inner_->read(buffer, size);
    if (n > 0) log_->append(traceBytes(now(), TraceDirection::Received, buffer, static_cast<size_t>(n)));
    noteHangUp(n >= 0);
    return n;
  }
  bool write(const uint8_t* bytes, size_t size, size_t& written) override {
    // The time is taken before the write, so the sent bytes carry the moment the call began.
    const uint64_t start = now();
    const bool ok = inner_->write(bytes, size, written);
    // Bytes written before a failure are recorded as well, since they did reach the line.
    if (written > 0) log_->append(traceBytes(start, TraceDirection::Sent, bytes, written));
    if (!ok && lastError() == kErrorCounterTimeout) {
      const uint32_t code = lastError();
      record("write-timeout " + std::to_string(written) + " " + std::to_string(size));
      setLastError(code);
    }
    return noteHangUp(ok);
  }
  void setWriteStallNotice(WriteStallNotice notice) override { inner_->setWriteStallNotice(std::move(notice)); }
  void setWriteWatch(QuietWait* watch) override { inner_->setWriteWatch(watch); }
  bool waitReadable(uint32_t timeoutMs) override {
    const bool ready = inner_->waitReadable(timeoutMs);
    // Waits shorter than kTraceShortestWaitMs and waits with no limit are not recorded when they
    // end without data.
    if (!ready && timeoutMs >= kTraceShortestWaitMs && timeoutMs != kWaitForever) {
      const uint32_t code = lastError();
      record("wait " + std::to_string(timeoutMs));
      setLastError(code);
    }
    return ready;
  }
  void clearErrors() override { inner_->clearErrors(); }
  void close() override {
    // Returning when already closed keeps an explicit close followed by the destructor from
    // recording "close" twice.
    if (!inner_->isOpen()) return;
    const uint32_t code = lastError();
    inner_->close();
    record("close");
    setLastError(code);
  }
  bool isOpen() const override { return inner_->isOpen(); }

private:
  uint64_t now() const { return monotonicUs() - originUs_; }
  void record(const std::string& what) { log_->append(std::to_string(now()) + " " + what + "\n"); }
  // A failure because the line went away is recorded once.
  bool noteHangUp(bool ok) {
    // Only the first aborted operation is recorded; later ones return their result without a new
    // line.
    if (!ok && lastError() == kErrorOperationAborted && !hungUp_) {
      hungUp_ = true;
      record("hangup");
      setLastError(kErrorOperationAborted);
    }
    return ok;
  }

  PortHandle inner_;
  std::shared_ptr<TraceLog> log_;
  uint64_t originUs_;
  LineSettings lastSettings_{0};
  bool hungUp_ = false;
};

}  // namespace

PortHandle traceSerialPort(PortHandle port, std::shared_ptr<TraceLog> log, uint64_t originUs) {
  return std::make_unique<TracingPort>(std::move(port), std::move(log), originUs);
}

}  // namespace padload
