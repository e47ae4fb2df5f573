#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace padstation {

// What the station's outputs (the display, the CSV, the record, the page,
// MQTT) hear from its core: one stream of per-port events. The core starts
// and watches the updates and knows none of its outputs by name; each
// output takes what it hears through a buffer of its own and never holds
// the core (and through it a box).

// A port as the outputs see it after an event.
struct PortView {
  size_t index = 0;
  std::string label;    // as given on the command line
  std::string device;   // the device it names
  std::string adapter;  // the adapter's identity (USB vendor:product and serial) where known
  int box = 0;          // the box in progress, or the last one (from 1); 0 before the first
  bool busy = false;    // a box is in progress
  // What the port does now: "starting", "connecting", "bootloader 24.2",
  // the procedure, "transfer", "waiting box_report, 29 s", "next box",
  // "failed", "waiting for /dev/ttyUSB0", "ended, status 1".
  std::string phase;
  std::string version;    // the version the box is updated as
  std::string announced;  // the version it announced, where that differs
  std::string procedure;
  int percent = -1;         // the transfer's progress; -1 outside a transfer
  long long bytesSent = 0;  // the transfer's bytes so far
  double bytesPerSecond = 0;
  std::string waitingFor;  // while the box is silent: what its update waits for
  long long waitingSeconds = 0;
  int ok = 0, failed = 0, interrupted = 0;
  // The last box's result ("ok", "failed", "interrupted"; "" before the
  // first) and, for a failure, its words.
  std::string lastResult;
  std::string lastCatalogue;    // "13: WaitFor error  5368"
  std::string lastExplanation;  // the padload: line
  std::string lastBoxWords;     // what the box itself said
  double lastSeconds = 0;
};

// One box as the record keeps it: a row of the CSV, the SQLite record and
// the line's server.
struct BoxRow {
  std::string rowId;         // unique across stations: station, start, port, box
  std::string station;       // --station, default the host name
  std::string stationStart;  // the station's start, UTC ISO 8601
  std::string port;
  std::string device;
  std::string adapter;
  int box = 0;             // the port's box number, from 1
  std::string startedUtc;  // ISO 8601, UTC
  std::string endedUtc;
  std::string endedLocal;  // the CSV's time column (local time)
  std::string bootloader;  // as the box announced it
  std::string updatedAs;   // the version it was updated as where that differs; empty otherwise
  std::string image;       // the path as given
  long long imageSize = 0;
  std::string imageSha256;
  std::string procedure;
  std::string result;  // ok, failed, interrupted
  std::string catalogue;
  std::string explanation;
  std::string boxWords;
  std::string message;  // the CSV's message column: catalogue | explanation | box: words
  long long durationMs = 0;
  long long bytesSent = 0;
  std::string trace;  // the box's wire trace, where one was written
  std::string toolVersion;
};

// A field of a row as CSV writes it (RFC 4180): quoted when it has to be.
// The station's CSV and the record's CSV export share it.
inline std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// The station as a whole, for outputs that show it.
struct StationInfo {
  std::string station;
  std::string startedUtc;
  uint64_t startMs = 0;  // on the monotonic clock
  std::string image;
  std::string imageSha256;
  long long imageSize = 0;
  std::string toolVersion;
  std::vector<PortView> ports;
};

// An output of the station. Every call comes on the core's thread and
// returns at once: an output that writes to a file, a server or a
// socket hands over through a bounded buffer and does its work on its own
// thread, dropping superseded states when it cannot keep up.
class StationOutput {
public:
  virtual ~StationOutput() = default;
  virtual void started(const StationInfo& /*info*/) {}
  // A status event of a port's update (its JSON line), with the port as it
  // is after it.
  virtual void event(const PortView& /*port*/, const std::string& /*eventLine*/) {}
  // A port changed without an event of its update (its device went away
  // and came back, its update ended, was started again).
  virtual void changed(const PortView& /*port*/) {}
  // A box has ended: its row.
  virtual void recorded(const BoxRow& /*row*/) {}
  // A line for the operator (a port's update that did not start, another
  // output's notice), already on standard error.
  virtual void notice(const std::string& /*line*/) {}
  // An output that works on a timer of its own on the core's thread (the
  // display's redraws): milliseconds until it is due (-1: nothing due), and
  // the call when it is.
  virtual int msUntilDue(uint64_t /*nowMs*/) const { return -1; }
  virtual void due(uint64_t /*nowMs*/) {}
  // The terminal the station runs in changed its size.
  virtual void terminalResized() {}
  // The station is ending: what is left goes out within `graceMs`.
  virtual void ending(unsigned /*graceMs*/) {}
  // Lines for the station's summary (rows lost, rows waiting for the
  // server), each whole as printed ("padstation: log FILE"), without its
  // newline. Asked for after ending().
  virtual std::vector<std::string> summary() const { return {}; }
  // Problems to tell the operator now (drained by the core on its thread
  // after every pass of its loop): "the server cannot be reached", "a row
  // was not written: disk full". Each a line without its newline; the
  // core puts "padstation: " before it on standard error and hands it to
  // the other outputs' notice().
  virtual std::vector<std::string> takeNotices() { return {}; }
  // Nonzero when the output lost what it had to keep (a row not written):
  // the station's exit status is then at least this.
  virtual int exitStatus() const { return 0; }
};

}  // namespace padstation
