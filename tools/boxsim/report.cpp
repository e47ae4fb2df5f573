/*
 * Writes boxsim's lines to standard error and flushes each at once; progress goes through always()
 * unless quiet was set.
 */
#include "report.h"

#include <cstdio>

namespace boxsim {

void Reporter::progress(const std::string& text) const {
  if (!quiet_) always(text);
}

void Reporter::always(const std::string& text) const {
  std::fprintf(stderr, "boxsim: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string boxPrefix(int boxNumber) { return "box " + std::to_string(boxNumber) + ": "; }

}  // namespace boxsim
