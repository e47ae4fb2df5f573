#pragma once

namespace padload {

// The one way the program ends. With a code above 0 the quiet variant first
// asks the operator to press Enter.
[[noreturn]] void exit_program(int code);

}  // namespace padload
