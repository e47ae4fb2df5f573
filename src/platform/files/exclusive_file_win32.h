#pragma once
// How the Win32 backend of ExclusiveFile reads a refusal it meets while it
// looks at, opens or re-opens the file another run left at its path.

#include <windows.h>

namespace padload {

enum class LeftFileState {
  Gone,     // the file went meanwhile: look again
  Leaving,  // its deletion is pending: every open is refused until the
            // last handle to it closes, so wait a moment and look again
  Refused,  // a real refusal: the run fails with it
};

LeftFileState classifyLeftFileError(DWORD error);

}  // namespace padload
