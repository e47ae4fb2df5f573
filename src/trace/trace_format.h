#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/port/serial_port.h"

namespace padload {

// A trace is a text file of one record a line, after the first line
// "padload-trace 1". Lines that begin with '#' are remarks. Every record
// starts with its time in microseconds since the port was first opened for
// this box, then its kind:
//
//   T open DEVICE                       the port was opened (a remark after
//                                       it names the device's identity
//                                       where the system tells it)
//   T line BAUD parity=none|even flow=none|cts dtr=0|1 rts=0|1
//                                       the line's settings were changed
//   T writes PER_BYTE_MS CONSTANT_MS    the write time-out rule (0 0: none)
//   T > HH HH ...                       bytes the tool sent
//   T < HH HH ...                       bytes the box sent
//   T wait MS                           a wait of MS ms for the box ended
//                                       with nothing (waits under 100 ms,
//                                       the pauses between pieces of a
//                                       stream, are not recorded)
//   T write-timeout SENT TOTAL          a write cut short by its time-out
//   T hangup                            the line hung up
//   T close                             the port was closed
//   T stripped BYTES sum=0xSUM          BYTES the tool sent here were taken
//                                       out of the trace (padtool trace
//                                       --strip-image); SUM is their byte sum
//                                       (one to eight hex digits)
//   T interrupted SIGNAL                the run was ended by the signal; the
//                                       last record (docs/traces.md)
//
// Numbers are decimal digits only. Empty lines are skipped. A file may end
// inside a record (a full disk, a crash): it is read up to there.
//
// Bytes are two hex digits each; one call's bytes share a line, up to
// kTraceBytesPerLine, and go on in further lines with the same time.
inline constexpr std::string_view kTraceHeader = "padload-trace 1\n";
inline constexpr size_t kTraceBytesPerLine = 32;
// A wait shorter than this that ends with nothing is not recorded.
inline constexpr uint32_t kTraceShortestWaitMs = 100;

enum class TraceDirection { Sent, Received };

std::string traceBytes(uint64_t timeUs, TraceDirection direction, const uint8_t* bytes, size_t size);
std::string traceLine(uint64_t timeUs, const LineSettings& settings);

}  // namespace padload
