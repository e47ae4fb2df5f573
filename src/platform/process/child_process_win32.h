#pragma once
// How the Win32 backend of ChildProcess passes the operator's Ctrl-C on: a
// console control event to the child's process group, through one
// replaceable call, so that a test can play a console (wine gives a
// program started without a terminal none, and the real call fails there).

#include <windows.h>

namespace padload {

using ConsoleEventCall = BOOL (*)(DWORD event, DWORD processGroup);

// Installs another call in place of GenerateConsoleCtrlEvent (nullptr
// restores it). For tests.
void setConsoleEventCall(ConsoleEventCall call);

}  // namespace padload
