#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "messages/notes.h"
#include "platform/files/exclusive_file.h"

namespace padload {

// hyper.pad in the working directory: the hyper bootloader in PAD layout,
// with a type byte in the header unless the type is 0.
inline constexpr const char* kHyperPadName = "hyper.pad";

// The file as written, and the file itself, held until the upload is over.
struct HyperPad {
  std::vector<uint8_t> bytes;
  std::unique_ptr<ExclusiveFile> file;
};

// The bytes of hyper.pad for a hyper bootloader image and an image type.
std::vector<uint8_t> hyperPadBytes(std::span<const uint8_t> hyperImage, uint8_t imageType);

// The header hyper.pad has for an image type: the type byte, none for
// type 0. The hyper bootloader of a box is made to read images of that
// shape; how it reads others is described nowhere.
PadHeaderShape hyperPadHeader(uint8_t imageType);
// The header of a checked image of `imageSize` bytes without its header
// (length field, payload and sum).
PadHeaderShape imageHeader(std::span<const uint8_t> image, uint32_t imageSize);

// Writes hyper.pad: 1 when it was written completely (and `pad` holds it),
// 0 otherwise with the reason in lastError(); a partly written file stays.
int WriteHyperPad(std::span<const uint8_t> hyperImage, uint8_t imageType, HyperPad& pad);

}  // namespace padload
