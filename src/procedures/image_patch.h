#pragma once
#include <cstdint>
#include <span>

namespace padload {

// Copies the image into the transfer buffer and writes `id` into every
// image-id field of the copy: the PAD header's id (file bytes 5..8) and the
// id of every section of the payload. Nothing else changes, the byte sum
// included. Returns 0 with the image length in `length`, or 1 after
// printing why the image cannot be patched (larger than the buffer).
int loadAndPatchImage(std::span<const uint8_t> image, uint32_t id, uint32_t& length);

}  // namespace padload
