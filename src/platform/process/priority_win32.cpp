#include <windows.h>

#include "platform/process/priority.h"

namespace padload {

// High priority class: above every normal program, below the real-time
// class (which would starve the system and needs a privilege). Ordinary
// users may set it; the old class is kept in oldNice_.
PriorityRaise::PriorityRaise(bool raise) {
  if (!raise) return;
  const DWORD current = GetPriorityClass(GetCurrentProcess());
  if (current == 0 || current == HIGH_PRIORITY_CLASS || current == REALTIME_PRIORITY_CLASS) return;
  if (!SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS)) return;
  oldNice_ = static_cast<int>(current);
  raised_ = true;
}

PriorityRaise::~PriorityRaise() {
  if (raised_) SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(oldNice_));
}

}  // namespace padload
