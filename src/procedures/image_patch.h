#pragma once
#include <cstdint>
#include <string>

namespace padload {

// Loads the image file into the transfer buffer and writes `id` into every
// image-id field of the copy: the PAD header's id (file bytes 5..8) and the
// id of every section of the payload. Nothing else changes, the byte sum
// included. Returns 0 with the file length in `length`, or 1 after printing
// why the file cannot be loaded (missing, unreadable, larger than the
// transfer buffer).
int LoadAndPatchImage(const std::string& path, uint32_t id, uint32_t& length);

}  // namespace padload
