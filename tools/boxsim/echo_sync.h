#pragma once
#include <cstddef>

#include "line.h"

namespace boxsim {

// The tool's start bytes after a successful echo synchronisation.
inline constexpr unsigned char kStartBytes[2] = {0xAF, 0xFE};

struct EchoSyncResult {
  LineEvent event = LineEvent::Data;  // Data: the start bytes arrived
  size_t echoed = 0;                  // bytes sent back
  int keywordRepeats = 0;             // keywords answered again meanwhile
};

// After "granted" the tool sends '0', '1', ... one at a time and wants each
// back; two in a row end its synchronisation, and it then sends 0xAF 0xFE.
// The box echoes every byte except that pair. A keyword that arrives again
// (a tool that restarted its connection) is answered with "granted" again.
EchoSyncResult echoUntilStartBytes(Line& line, Micros deadline);

}  // namespace boxsim
