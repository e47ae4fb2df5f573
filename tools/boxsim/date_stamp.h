#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace boxsim {

// The dated Irdeto download's date/time stamp: the Modified Julian Date
// (16 bits) and hours, minutes, seconds in BCD, of the tool's local time.
inline constexpr size_t kStampSize = 5;

// Whether the stamp's time fields are BCD within their ranges.
bool stampIsTime(std::span<const uint8_t> stamp);
// Why a box would refuse the stamp (not a time, or further than it allows
// from the box's own clock); empty when it takes it.
std::string stampProblem(std::span<const uint8_t> stamp);

}  // namespace boxsim
