#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console/system_console.h"

namespace padload {

namespace {

// The tool's texts go out byte for byte as on Linux: line feeds stay line
// feeds (the console starts a new line on them; a file gets the same bytes
// as on Linux) and progress lines keep their carriage returns. The texts
// are plain ASCII, so the console's code page does not change them.
// Standard input stays in text mode, so typed answers arrive without the
// carriage return.
const bool gBinaryOutput = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

}  // namespace

void systemBeep() { Beep(1000, 500); }

}  // namespace padload
