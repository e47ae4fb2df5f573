#pragma once
#include <cstdint>
#include <memory>

#include "platform/port/serial_port.h"
#include "trace/trace_log.h"

namespace padload {

// A serial port that records everything that happens on the line into a
// trace (format in trace_format.h) and otherwise behaves exactly as the
// port it wraps. Times are counted from `originUs` (the trace's first
// opening of the port).
PortHandle traceSerialPort(PortHandle port, std::shared_ptr<TraceLog> log, uint64_t originUs);

}  // namespace padload
