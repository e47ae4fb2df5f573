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
    Interrupted,  // the tool was interrupted (text: the signal); the trace ends
  };
  // Bytes of a ToolBytes event that the trace keeps only as their count and
  // byte sum (a "stripped" record): `bytes` holds zeros in their place.
  struct Stripped {
    size_t from = 0;   // the first one's offset in `bytes`
    size_t count = 0;
    uint32_t sum = 0;  // their byte sum, modulo 2^32
  };
  Kind kind = Kind::Open;
  Micros time = 0;
  size_t lineNumber = 0;            // the event's first line in the file
  std::vector<uint8_t> bytes;
  std::vector<size_t> byteLines;    // the file's line of each byte
  LineSettingsSeen settings;        // Line: what a box's UART can tell of them
  std::string text;                 // Open: the device; Interrupted: the signal
  std::vector<Stripped> stripped;   // ToolBytes: runs known by count and sum
  // ToolBytes: the dated download's date/time stamp, which carries the
  // tool's clock and so differs from run to run.
  bool dateStamp = false;
};

struct ReplayTrace {
  std::vector<TraceEvent> events;
  std::vector<std::string> lines;  // the file's lines, for reports
  // A trace that ends neither with the tool's close nor with its
  // interruption was cut (a full disk, a crash, a copy cut short): it is
  // read up to its last whole record, and `cutAfter` is that record's line.
  bool cut = false;
  size_t cutAfter = 0;
};

// Reads a trace's text. Records of one kind with the same time (one call's
// bytes spread over lines, stripped or not) become one event; remarks,
// empty lines and the records a box does not act on (write time-outs, the
// tool's waits) are left out. A last line without its end is a cut record
// and is left out too; nothing after an interruption is read. False with
// the line and the reason in `error` when the text is no trace.
bool parseTrace(std::string_view text, ReplayTrace& trace, std::string& error);

}  // namespace boxsim
