#pragma once
#include <string>

namespace padstation {

// The local time now in strftime's `format` (a CSV row's time, the default
// log's name).
std::string localTimeText(const char* format);

// The time now in UTC, ISO 8601 with milliseconds: "2026-12-13T15:04:50.123Z".
std::string utcTimeText();

}  // namespace padstation
