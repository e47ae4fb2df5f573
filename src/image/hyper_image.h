#pragma once
#include <cstdint>
#include <span>

namespace padload {

// The hyper bootloader: the second-stage loader that first-generation boxes
// receive before their image. 35,632 bytes of code for the box, embedded at
// build time (a stand-in unless the build was given the real file).
std::span<const uint8_t> hyperBootloaderImage();

inline constexpr size_t kHyperImageSize = 35632;

}  // namespace padload
