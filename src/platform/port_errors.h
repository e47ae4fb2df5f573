#pragma once
#include <cstdint>
#include <string>

namespace padload {

// The line printed to standard error after a failed port opening: two
// blanks, the device path of `portNumber`, ": " and the system's reason,
// with a hint where the reason has a usual cure (a missing 'dialout' group,
// another program holding the port). No line end; the caller adds it.
// Empty when `code` is not a system error number (the tool's own codes),
// and then nothing is to be printed.
std::string describePortOpenFailure(int portNumber, uint32_t code);

}  // namespace padload
