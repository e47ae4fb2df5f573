#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace boxsim {

// Whether a first-generation box of image type `type` (0 or 1) can start
// the hyper bootloader file it received: a PAD file with the header of its
// type, 35,632 bytes of code that begin with the start code and carry both
// texts the hyper bootloader prints, and the byte sum 0x001FB81D. Empty
// when it can, otherwise the reason.
std::string hyperFileProblem(std::span<const uint8_t> file, uint8_t type);

}  // namespace boxsim
