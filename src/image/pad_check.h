#pragma once
#include <cstdint>
#include <string>

namespace padload {

inline constexpr uint8_t kIrdetoImageType = 7;
inline constexpr uint32_t kIrdetoImageId = 0x4000C;

// Checks a PAD image file. Returns the image size (payload length + 8), or 0
// when the file is rejected. irdetoMode 1: the file is taken as an Irdeto
// image without PAD layout.
uint32_t CheckImageFile(const std::string& path, uint8_t& imageType, uint32_t& imageId, int irdetoMode);

}  // namespace padload
