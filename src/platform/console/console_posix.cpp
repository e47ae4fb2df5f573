#include <cstdio>

#include "platform/console/system_console.h"

namespace padload {

// The terminal bell.
void systemBeep() {
  std::fputs("\a", stdout);
  std::fflush(stdout);
}

}  // namespace padload
