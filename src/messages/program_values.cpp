/*
 * Keeps one ProgramValues, created on first use and shared by every caller.
 */
#include "messages/program_values.h"

namespace padload {

ProgramValues& programValues() {
  static ProgramValues values;
  return values;
}

}  // namespace padload
