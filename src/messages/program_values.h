#pragma once

namespace padload {

// The few program-wide values, set from the program name and the options
// before the run starts, and read by every message print and some procedures.
struct ProgramValues {
  int language = 0;        // 0 English, 1 German
  int quietVariant = 0;    // 1 when the program name begins with KVR
  char transferType = 'A'; // -t: what the packet loader receives
};

ProgramValues& programValues();

}  // namespace padload
