#pragma once
// The trace file the interrupt handler marks (observer_file_posix.cpp
// registers it, interrupt_posix.cpp writes to it). Internal to the platform
// layer.

#include <cstdint>

namespace padload {

// `fd` never waits (non-blocking or a regular file); -1 ends the marking.
void registerInterruptedTrace(int fd);
// Around each write of the trace's own writer: while one is under way, or
// after one stopped short, the file may end inside a line. False once the
// handler has written its record: nothing may follow it.
bool noteTraceWriteStarted();
void noteTraceWriteEnded(bool whole);

}  // namespace padload
