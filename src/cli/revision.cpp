/*
 * Splits a revision string into major, minor and build numbers with C string scanning; any part
 * that fails to scan reads as zero.
 */
#include "cli/revision.h"

#include <cstdio>
#include <cstring>

namespace padload {

RevisionNumbers parseRevision(const char* revision) {
  RevisionNumbers numbers;
  const char* digits = std::strpbrk(revision, "0123456789");
  if (digits == nullptr ||
      std::sscanf(digits, "%d.%d", &numbers.major, &numbers.minor) != 2) {
    numbers.major = 0;
    numbers.minor = 0;
  }
  // A string with no point keeps build at its zero default.
  if (const char* lastPoint = std::strrchr(revision, '.')) {
    if (std::sscanf(lastPoint + 1, "%i", &numbers.build) != 1) numbers.build = 0;
  }
  return numbers;
}

}  // namespace padload
