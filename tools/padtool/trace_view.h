#pragma once

namespace padtool {

// padtool trace [--raw] FILE
// padtool trace --strip-image FILE OUT
int traceCommand(int argc, char** argv);

}  // namespace padtool
