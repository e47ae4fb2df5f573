#include "image/pad_check.h"

#include <algorithm>

#include "image/image_file.h"
#include "image/pad_format.h"
#include "serial/buffers.h"

namespace padload {

namespace {

// Sizes travel as 32-bit values, so a file of 4 GiB or more cannot be an image.
constexpr uint64_t kMaxImageFileSize = 0xFFFFFFFFu;

bool readExactly(ImageFile& file, uint8_t* into, size_t count) {
  return file.read(into, count) == static_cast<long long>(count);
}

}  // namespace

uint32_t CheckImageFile(const std::string& path, uint8_t& imageType, uint32_t& imageId, int irdetoMode) {
  ImageFile file(path);
  if (!file.isOpen()) return 0;

  uint64_t fileSize = 0;
  if (irdetoMode == 1) {
    // An Irdeto image has no PAD layout: only its size matters.
    if (!file.size(fileSize) || fileSize > kMaxImageFileSize) return 0;
    imageType = kIrdetoImageType;
    imageId = kIrdetoImageId;
    return static_cast<uint32_t>(fileSize);
  }

  uint8_t field[4];
  if (!readExactly(file, field, sizeof field)) return 0;
  const uint32_t payloadLength = readBigEndian32(field);

  if (!file.size(fileSize) || fileSize <= 8 || fileSize > kMaxImageFileSize) return 0;

  // The header size is what is left of the file besides length field,
  // payload and sum; a length field beyond the file leaves no valid size.
  if (payloadLength > fileSize - 8) return 0;
  const uint64_t headerSize = fileSize - 8 - payloadLength;
  if (headerSize != 0 && headerSize != 1 && headerSize != 5) return 0;

  imageId = 0;
  uint8_t header[5];
  if (!readExactly(file, header, headerSize)) return 0;
  imageType = headerSize >= 1 ? header[0] : 0;
  if (headerSize == 5) imageId = readBigEndian32(header + 1);

  // The payload is summed piece by piece through the receive buffer, so
  // images of any size are checked without holding them in memory.
  uint8_t* piece = receiveBuffer();
  uint32_t sum = 0;
  uint32_t remaining = payloadLength;
  while (remaining > 0) {
    const size_t wanted = std::min<size_t>(remaining, kReceiveBufferSize);
    const long long got = file.read(piece, wanted);
    if (got <= 0) return 0;
    sum = byteSum({piece, static_cast<size_t>(got)}, sum);
    remaining -= static_cast<uint32_t>(got);
  }

  if (!readExactly(file, field, sizeof field)) return 0;
  if (readBigEndian32(field) != sum) return 0;
  return payloadLength + 8;
}

}  // namespace padload
