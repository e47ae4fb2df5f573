#include <cstdio>

#include "record_command.h"

namespace padtool {

// The record's databases are the station's, which runs on Linux.
int recordCommand(int, char**) {
  std::fputs("padtool: record: not available in this build\n", stderr);
  return 1;
}

}  // namespace padtool
