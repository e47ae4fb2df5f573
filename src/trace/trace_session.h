#pragma once
#include <string>

namespace padload {

// PADLOAD_TRACE=FILE records each box's run on the line into FILE; in loop
// mode box N's trace goes to FILE with "-N" before its extension
// (run.trace: run-1.trace, run-2.trace). Every port opened between the two
// calls is recorded; a file that cannot be created is said once and the
// box goes on without a trace, as it does when the file is the image being
// sent (`imagePath`), the port's device (`portDevice`) or a terminal: those
// are never opened for writing. A signal that ends the run is recorded at
// the trace's end (trace_format.h).
void beginBoxTrace(int boxNumber, bool loopMode, const std::string& imagePath, const std::string& portDevice);
// Closes the box's trace, waiting a short time at most for its file, and
// says so if records were lost (with the system's reason where the file
// refused them).
void endBoxTrace();

// The file box `boxNumber` of a run is traced into, for FILE given in
// PADLOAD_TRACE (padstation names each box's trace in its log with it).
std::string boxTracePath(const std::string& file, int boxNumber, bool loopMode);

}  // namespace padload
