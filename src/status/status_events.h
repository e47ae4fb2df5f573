#pragma once
// Status events for programs that watch a run: one JSON object per line for
// each step of the run and of every box, written as it happens to the
// destinations the environment names (PADLOAD_STATUS_FD, a descriptor the
// caller opened; PADLOAD_STATUS_FILE, a file appended to). Only the few
// places that see the run call it: the command line and the exit routine
// for the run's start and end, the run driver for each box, its port,
// version, procedure and result. What the layers below have to tell (a
// failure's words, a quiet wait, progress) comes through the run watch
// (common/run_watch.h), which the events listen to once they have a
// destination. Without a destination every call returns at once, and the
// console output is the same either way.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/status_output.h"

namespace padload {

// A destination the environment names that could not be used, at its
// opening or later (a full disk), or whose reader lost events.
struct StatusProblem {
  const char* variable;  // "PADLOAD_STATUS_FD" or "PADLOAD_STATUS_FILE"
  std::string value;
  StatusFailure failure;
  uint32_t code;
};
using StatusProblemReport = std::function<void(const StatusProblem&)>;

// Opens the destinations the environment names. `report` hears of each one
// that cannot be used (the run goes on without it), once, and at the run's
// end of events its reader never got.
void openStatusEvents(StatusProblemReport report);
// Adds a destination (tests use their own); `variable` and `value` name it
// in a problem reported.
void addStatusOutput(std::unique_ptr<StatusOutput> output, const char* variable = "", std::string value = {});
// Writes what destinations left waiting, as far as they take it now (the
// line's waits call it when they wake).
void flushStatusEvents();
// Drops every destination and forgets the run (for tests).
void closeStatusEvents();

// The image has been checked (with -s: `image` is the service's name).
struct StatusStart {
  std::string_view image;
  uint32_t size = 0;
  unsigned type = 0;
  uint32_t id = 0;
  int port = 0;
  std::string_view device;
  bool loop = false;
};
void statusRunStart(const StatusStart& start);
// The box's port is open.
void statusPortOpened(std::string_view device);
// The box's bootloader answered with its version: the one it is updated
// as, and where that differs, the one it announced (`announced`, as the box
// wrote it: "ffff.ffff" for an empty bootloader).
void statusBoxReached(int major, int minor, std::string_view announced = {});
// The transfer procedure the box gets.
void statusProcedure(std::string_view name);
// Transfer progress: `done` of `total` bytes. Events come at most a few a
// second (and one for the last byte), however often this is called.
void statusProgress(uint64_t done, uint64_t total);
// A catalogue message that reports a failure was printed (its text as
// printed). The first of a box is the one its result names.
void statusFailureMessage(int number, std::string_view printed);
// A `padload: ` line that explains a failure was printed. The last of a
// box is the one its result names.
void statusExplanation(std::string_view line);
// The box's own words about a failure were seen (its "ERROR:" line, a 5.x
// box's final text, its STOP). The last of a box is the one its result
// names.
void statusBoxWords(std::string_view words);
// The box is done: updated (ok) or failed. The next event belongs to the
// next box.
void statusBoxResult(bool ok);
// A wait without a limit has heard nothing for `waitedMs`: `subject` says
// what it waits for (a word of the event's documented list), `boxText` the
// text where it waits for one, `notice` the `padload: ` line printed.
void statusWaiting(std::string_view subject, uint32_t waitedMs, std::string_view boxText, std::string_view notice);
// The run ends with `code`. A failure no box result has named yet (a bad
// option, an image that fails its check) is named here. What destinations
// left waiting then gets a short time to go out; the events lost are
// reported.
void statusRunEnd(int code);

// `text` as a JSON string, quotes included. Bytes that are not UTF-8 become
// U+FFFD.
std::string jsonString(std::string_view text);

}  // namespace padload
