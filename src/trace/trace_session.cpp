#include "trace/trace_session.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "messages/notes.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/files/observer_file.h"
#include "platform/port/serial_port.h"
#include "trace/trace_format.h"
#include "trace/trace_log.h"
#include "trace/tracing_port.h"

namespace padload {

namespace {

// How long the end of a box waits for its trace file to take the rest.
constexpr uint32_t kTraceFinishWaitMs = 2000;

struct BoxTrace {
  std::string path;
  std::shared_ptr<TraceLog> log;
};

BoxTrace& current() {
  static BoxTrace trace;
  return trace;
}

}  // namespace

// FILE for a single box; in loop mode "-N" goes before the extension.
std::string boxTracePath(const std::string& file, int boxNumber, bool loopMode) {
  if (!loopMode) return file;
  const size_t slash = file.find_last_of("/\\");
  const size_t dot = file.find_last_of('.');
  const bool hasExtension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  const std::string suffix = "-" + std::to_string(boxNumber);
  return hasExtension ? file.substr(0, dot) + suffix + file.substr(dot) : file + suffix;
}

void beginBoxTrace(int boxNumber, bool loopMode, const std::string& imagePath, const std::string& portDevice) {
  endBoxTrace();
  const char* file = std::getenv("PADLOAD_TRACE");
  if (file == nullptr || *file == '\0') return;
  const uint32_t before = lastError();
  BoxTrace& trace = current();
  trace.path = boxTracePath(file, boxNumber, loopMode);
  if (refuseObserverFile("PADLOAD_TRACE", trace.path, imagePath, portDevice)) {
    setLastError(before);
    return;
  }
  auto output = createObserverFile(trace.path);
  if (!output) {
    explainTraceOpenFailed(trace.path, lastError());
    setLastError(before);
    return;
  }
  // The header goes first and at once, so that the interruption's record
  // can never be all the file holds (a new file takes 16 bytes without
  // waiting).
  if (!output->write(kTraceHeader.data(), kTraceHeader.size())) {
    explainTraceOpenFailed(trace.path, lastError());
    setLastError(before);
    return;
  }
  output->markInterruptions();
  setInterruptionTimeOrigin(0);
  trace.log = std::make_shared<TraceLog>(std::move(output));
  // The times count from the box's first opening of the port.
  auto origin = std::make_shared<uint64_t>(0);
  setSerialPortWrapper([log = trace.log, origin](PortHandle port) {
    if (*origin == 0) {
      *origin = monotonicUs();
      setInterruptionTimeOrigin(*origin);
    }
    return traceSerialPort(std::move(port), log, *origin);
  });
  setLastError(before);
}

void endBoxTrace() {
  BoxTrace& trace = current();
  if (!trace.log) return;
  setSerialPortWrapper(nullptr);
  const uint64_t lost = trace.log->finish(kTraceFinishWaitMs);
  if (lost > 0) explainTraceIncomplete(trace.path, lost, trace.log->refusal());
  trace.log.reset();
}

}  // namespace padload
