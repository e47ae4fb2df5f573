#pragma once
#include <cstddef>
#include <string>

#include "line.h"

namespace boxsim {

// The tool's start bytes after a successful echo synchronisation.
inline constexpr unsigned char kStartBytes[2] = {0xAF, 0xFE};

// Echoes the box gets wrong on purpose, counting the bytes it receives
// after "granted" from 1; 0 leaves them all alone.
struct EchoFaults {
  unsigned drop = 0;     // this byte gets no echo
  unsigned corrupt = 0;  // this byte is echoed as another character
};

struct EchoSyncResult {
  LineEvent event = LineEvent::Data;  // Data: the start bytes arrived
  // Set when the start bytes came although the tool had not had two
  // matching echoes in a row: what the box had heard last.
  std::string startedTooEarly;
  size_t echoed = 0;                  // bytes sent back
  int keywordRepeats = 0;             // keywords answered again meanwhile
};

// After "granted" the tool sends '0', '1', ... one at a time and wants each
// back; two consecutive characters echoed correctly end its
// synchronisation, and it then sends 0xAF 0xFE. The box echoes every byte
// except that pair, and takes the pair only when the last two bytes it
// echoed were such a match. A keyword that arrives again (a tool that
// restarted its connection) is answered with "granted" again.
// line.settings() are then those the start bytes came with. A tool that
// sends nothing until `firstByteDeadline` ends the wait with Timeout.
EchoSyncResult echoUntilStartBytes(Line& line, const EchoFaults& faults, Micros firstByteDeadline);

}  // namespace boxsim
