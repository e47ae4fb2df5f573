#pragma once

namespace padload {

// The usage text on standard error, in the current language; the quiet
// variant documents its further options as well.
void printUsage();

}  // namespace padload
