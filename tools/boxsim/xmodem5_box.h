#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "box_versions.h"

namespace boxsim {

// The final texts of 5.1 and 5.3, 0 to 9, each ending "\n\r". Only 9,
// "Start application", says the image was taken.
inline constexpr int kFinalTextCount = 10;
inline constexpr int kStartApplicationText = 9;
std::string_view finalText(int number);

// What the box's check makes of the blocks it received (the image and the
// filler of its last block): the final text it reports, why when that is
// not "Start application", and the image without the filler.
struct FinalReport {
  int text = kStartApplicationText;
  std::string reason;
  std::span<const uint8_t> image;
};
FinalReport checkXmodem5Image(std::span<const uint8_t> data, const BoxModel& box);

}  // namespace boxsim
