#include "date_stamp.h"

#include <cstdio>
#include <ctime>

namespace boxsim {

namespace {

// How far the stamp may be from the box's own clock.
constexpr int64_t kStampToleranceSeconds = 120;
// Modified Julian Date of 1 January 1970.
constexpr int64_t kMjdOfUnixEpoch = 40587;

// The box's local time as the seconds of a Modified Julian Date count.
int64_t localMjdSeconds(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  // The local calendar date's day number, from the UTC day number of the
  // same calendar date.
  std::tm date{};
  date.tm_year = local.tm_year;
  date.tm_mon = local.tm_mon;
  date.tm_mday = local.tm_mday;
  const int64_t days = int64_t(timegm(&date)) / 86400;
  return (kMjdOfUnixEpoch + days) * 86400 + local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

bool bcdValue(uint8_t byte, int limit, int& value) {
  const int tens = byte >> 4;
  const int units = byte & 0x0F;
  value = tens * 10 + units;
  return tens < 10 && units < 10 && value < limit;
}

struct StampTime {
  bool valid = false;
  int hour = 0, minute = 0, second = 0;
};

StampTime stampTime(std::span<const uint8_t> stamp) {
  StampTime t;
  t.valid = stamp.size() == kStampSize && bcdValue(stamp[2], 24, t.hour) && bcdValue(stamp[3], 60, t.minute) &&
            bcdValue(stamp[4], 60, t.second);
  return t;
}

}  // namespace

bool stampIsTime(std::span<const uint8_t> stamp) { return stampTime(stamp).valid; }

std::string stampProblem(std::span<const uint8_t> stamp) {
  if (stamp.size() != kStampSize) return "date/time stamp of " + std::to_string(stamp.size()) + " bytes";
  char text[96];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X", stamp[0], stamp[1], stamp[2], stamp[3], stamp[4]);
  const StampTime t = stampTime(stamp);
  if (!t.valid) return std::string("date/time stamp ") + text + " is not a time in BCD";
  const int64_t mjd = (stamp[0] << 8) | stamp[1];
  const int64_t stamped = mjd * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
  const int64_t off = stamped - localMjdSeconds(std::time(nullptr));
  if (off > kStampToleranceSeconds || off < -kStampToleranceSeconds)
    return std::string("date/time stamp ") + text + " is " + std::to_string(off) + " s off the box's clock";
  return "";
}

}  // namespace boxsim
