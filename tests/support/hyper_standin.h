#pragma once
#include <cstdint>
#include <span>

namespace padload {

// The stand-in for the hyper bootloader image (size, start code, texts and
// byte sum of the real one), built into the tests that need one.
std::span<const uint8_t> hyperStandInImage();

}  // namespace padload
