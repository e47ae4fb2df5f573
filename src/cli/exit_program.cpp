#include "cli/exit_program.h"

#include <cstdlib>

#include "messages/messages.h"
#include "messages/program_values.h"
#include "platform/console/console.h"
#include "status/status_events.h"

namespace padload {

void promptBeforeExit(int code) {
  // The quiet variant is started from a window that closes with the program;
  // the operator gets to read the failure first. The key pressed does not
  // change the exit code.
  if (code > 0 && programValues().quietVariant == 1) {
    printEnterPrompt(Stream::Out, Msg::ErrorUpdatingImage);
    consoleReadChar();
  }
}

void exit_program(int code) {
  // The run's outcome is settled before the quiet variant waits for Enter.
  statusRunEnd(code);
  promptBeforeExit(code);
  std::exit(code);
}

}  // namespace padload
