#include "cli/exit_program.h"

#include <cstdlib>

#include "cli/messages.h"
#include "cli/program_values.h"
#include "platform/console.h"

namespace padload {

void promptBeforeExit(int code) {
  // The quiet variant is started from a window that closes with the program;
  // the operator gets to read the failure first. The key pressed does not
  // change the exit code.
  if (code > 0 && programValues().quietVariant == 1) {
    printMessage(Stream::Out, "%s -> ENTER\n", 33);
    consoleReadChar();
  }
}

void exit_program(int code) {
  promptBeforeExit(code);
  std::exit(code);
}

}  // namespace padload
