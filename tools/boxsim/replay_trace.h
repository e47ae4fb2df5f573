#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monotonic.h"
#include "pty_link.h"

namespace boxsim {

// A wire trace as the tool records it (PADLOAD_TRACE), read from the box's
// side: what the tool sent, what the box sent, the tool's line settings,
// hang-ups and the port's openings and closes, each with its time in
// microseconds and the line of the file it came from. boxsim reads the
// format itself rather than through the tool's code.
struct TraceEvent {
  enum class Kind {
    Open,      // the tool opened the port
    Line,      // the tool set the line's settings
    ToolBytes, // bytes the tool sent (one write)
    BoxBytes,  // bytes the box sent, as the tool read them
    HangUp,    // the line hung up
    Close,     // the tool closed the port
  };
  Kind kind = Kind::Open;
  Micros time = 0;
  size_t lineNumber = 0;            // the event's first line in the file
  std::vector<uint8_t> bytes;
  std::vector<size_t> byteLines;    // the file's line of each byte
  LineSettingsSeen settings;        // Line: what a box's UART can tell of them
  std::string text;                 // Open: the device
  // ToolBytes: the dated download's date/time stamp, which carries the
  // tool's clock and so differs from run to run.
  bool dateStamp = false;
};

struct ReplayTrace {
  std::vector<TraceEvent> events;
  std::vector<std::string> lines;  // the file's lines, for reports
};

// Reads a trace's text. Records of one kind with the same time (one call's
// bytes spread over lines) become one event; remarks and the records a box
// does not act on (write time-outs, the tool's waits) are left out. False
// with the line and the reason in `error` when the text is no trace.
bool parseTrace(std::string_view text, ReplayTrace& trace, std::string& error);

}  // namespace boxsim
