#pragma once
#include <cstdint>
#include <span>

#include "platform/port/serial_port.h"
#include "procedures/stream_sender.h"

namespace padload {

// The compression variants: the image type of the compressed PAD image the
// box receives, and whether its header carries the image id.
inline constexpr int kCompressedForGeneration2 = 2;
inline constexpr int kCompressedType4 = 4;
inline constexpr int kCompressedType5 = 5;

// How SendCompressedImage wraps and sends an image.
struct CompressedTransferOptions {
  int variant = kCompressedForGeneration2;  // one of the kCompressed* above
  uint32_t imageId = 0;                      // the id the variants 4 to 6 carry
  // The image's own type (and for variants 4 to 6 its id) set to the
  // variant's before it is compressed.
  bool patchHeader = false;
  bool showProgress = false;  // the "transfered" percentage on the console
  // Bounds the whole transfer, counted from the first byte the box takes
  // (0: no limit).
  uint32_t timeoutMs = kTransferIdleTimeoutMs;
};

// Compresses the whole PAD image with bzip2 (block size 100 k, work factor
// 30), wraps the stream in a PAD image of its own whose type is the
// variant, and streams that to the box in pieces of 10,240 bytes while
// watching the box's text. For the ids 0x40015 and 0x40017 a stream whose
// start does not unpack far enough is made again with the image's filler
// block rewritten. Returns 1 when everything was sent, 0 with the reason in
// lastError(): ERR_TIMEOUT, ERR_FLASH_ID, ERR_BOX_ERROR (the box's text is
// shown), ERR_BOX_FAULT or the port's code.
int SendCompressedImage(SerialPort& port, std::span<const uint8_t> image, const CompressedTransferOptions& options);

}  // namespace padload
