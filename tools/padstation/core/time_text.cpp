/*
 * Reads the wall clock and formats it: localTimeText in local time with the caller's strftime
 * format, utcTimeText in UTC with milliseconds appended after the seconds.
 */
#include "core/time_text.h"

#include <cstdio>
#include <ctime>

namespace padstation {

std::string localTimeText(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  // Empty when the formatted text would not fit in 64 bytes.
  return std::strftime(text, sizeof text, format, &local) > 0 ? text : "";
}

std::string utcTimeText() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000L);
  return text;
}

}  // namespace padstation
