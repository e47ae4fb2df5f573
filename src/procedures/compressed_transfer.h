#pragma once
#include <cstdint>
#include <span>

#include "platform/serial_port.h"

namespace padload {

// The compression variants: the image type of the compressed PAD image the
// box receives, and whether its header carries the image id.
inline constexpr int kCompressedForGeneration2 = 2;
inline constexpr int kCompressedType4 = 4;
inline constexpr int kCompressedType5 = 5;

// Compresses the whole PAD image with bzip2 (block size 100 k, work factor
// 30), wraps the stream in a PAD image of its own whose type is the
// variant, and streams that to the box in pieces of 10,240 bytes while
// watching the box's text. With patchFlag the image's type (and for
// variants 4 to 6 its id) are set first. For the ids 0x40015 and 0x40017
// a stream whose start does not unpack far enough is made again with the
// image's filler block rewritten. `timeoutMs` bounds the whole transfer
// (0: no limit). Returns 1 when everything was sent, 0 with the reason in
// lastError(): ERR_TIMEOUT, ERR_FLASH_ID, ERR_BOX_ERROR (the box's text
// is shown), ERR_BOX_FAULT or the port's code.
int SendCompressedImage(SerialPort& port, std::span<const uint8_t> image, int variant, uint32_t imageId,
                        uint32_t timeoutMs, bool progress, bool patchFlag);

}  // namespace padload
