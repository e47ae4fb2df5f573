#pragma once

namespace padload {

// The one way the program ends. With a code above 0 the quiet variant first
// asks the operator to press Enter.
[[noreturn]] void exit_program(int code);

// The part of exit_program that talks to the operator: in the quiet variant,
// after a failure (code above 0), shows the Enter prompt and waits for one
// character. Does nothing otherwise.
void promptBeforeExit(int code);

}  // namespace padload
