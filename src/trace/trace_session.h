#pragma once
#include <string>

namespace padload {

// PADLOAD_TRACE=FILE records each box's run on the line into FILE; in loop
// mode box N's trace goes to FILE with "-N" before its extension
// (run.trace: run-1.trace, run-2.trace). Every port opened between the two
// calls is recorded; a file that cannot be created is said once and the
// box goes on without a trace.
void beginBoxTrace(int boxNumber, bool loopMode);
// Closes the box's trace, waiting a short time at most for its file, and
// says so if records were lost.
void endBoxTrace();

// The file box `boxNumber` of a run is traced into, for FILE given in
// PADLOAD_TRACE (padstation names each box's trace in its log with it).
std::string boxTracePath(const std::string& file, int boxNumber, bool loopMode);

}  // namespace padload
