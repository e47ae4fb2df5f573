#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "image/image_problem.h"

namespace padload {

inline constexpr uint8_t kIrdetoImageType = 7;
inline constexpr uint32_t kIrdetoImageId = 0x4000C;

// The largest image file the tool holds in memory: far above the flash of
// any box, so the check refuses only what no box could take anyway. The
// transfers that stream the image have no bound of their own beyond the
// box's; the ones that send a copy from the transfer buffer (patched or
// compressed on the way) are bound by its size (kTransferBufferSize).
inline constexpr uint64_t kLargestImageBytes = uint64_t{256} * 1024 * 1024;

// Reads an image file into `bytes`, once: every check and every transfer of
// the run uses these bytes, so a file replaced in between never reaches a
// box unchecked. Refuses what is not a regular file or is larger than
// kLargestImageBytes. False with the reason in `report`.
bool readImageFile(const std::string& path, std::vector<uint8_t>& bytes, ImageProblemReport& report);

// Checks a PAD image in memory. Returns the image size (payload length + 8),
// or 0 when the image is rejected, with the reason in `report`.
// irdetoMode 1: the bytes are an Irdeto image without PAD layout; only
// their number matters.
uint32_t checkImageBytes(std::span<const uint8_t> bytes, uint8_t& imageType, uint32_t& imageId, int irdetoMode,
                         ImageProblemReport& report);

// Both of the above: the file's bytes end up in `bytes`.
uint32_t CheckImageFile(const std::string& path, uint8_t& imageType, uint32_t& imageId, int irdetoMode,
                        std::vector<uint8_t>& bytes, ImageProblemReport& report);

}  // namespace padload
