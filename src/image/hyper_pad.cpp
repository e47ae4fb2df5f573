/*
 * Builds hyper.pad from the hyper bootloader. hyperPadBytes lays it out as a big-endian length, an
 * optional type byte chosen by hyperPadHeader, the image and its byte sum. WriteHyperPad writes
 * those bytes through an exclusive file kept in HyperPad. imageHeader recovers the header shape of
 * an already checked image from the bytes left over besides length, payload and sum.
 */
#include "image/hyper_pad.h"

#include "image/pad_format.h"
#include "messages/notes.h"

namespace padload {

namespace {

// The header follows the length field.
constexpr size_t kHeaderOffset = 4;

}  // namespace

PadHeaderShape hyperPadHeader(uint8_t imageType) {
  return imageType == 0 ? PadHeaderShape{} : PadHeaderShape{.size = 1, .type = imageType};
}

PadHeaderShape imageHeader(std::span<const uint8_t> image, uint32_t imageSize) {
  PadHeaderShape shape;
  // Example: a 1,013-byte image with imageSize 1,008 leaves 5 header bytes, so the type is read at
  // byte 4 and the id at bytes 5 to 8.
  shape.size = static_cast<unsigned>(image.size() - imageSize);
  if (shape.size >= 1) shape.type = image[kHeaderOffset];
  if (shape.size >= 5) shape.id = readBigEndian32(image.data() + kHeaderOffset + 1);
  return shape;
}

std::vector<uint8_t> hyperPadBytes(std::span<const uint8_t> image, uint8_t imageType) {
  const PadHeaderShape header = hyperPadHeader(imageType);
  std::vector<uint8_t> bytes(4);
  writeBigEndian32(bytes.data(), static_cast<uint32_t>(image.size()));
  if (header.size == 1) bytes.push_back(header.type);
  bytes.insert(bytes.end(), image.begin(), image.end());
  // Example: a 35,632-byte image of type 3 gives 4 + 1 + 35,632 = 35,637 bytes before the sum, so
  // the file ends at 35,641 bytes.
  const size_t sumAt = bytes.size();
  bytes.resize(sumAt + 4);
  writeBigEndian32(bytes.data() + sumAt, byteSum(image));
  return bytes;
}

int WriteHyperPad(std::span<const uint8_t> hyperImage, uint8_t imageType, HyperPad& pad) {
  pad.bytes = hyperPadBytes(hyperImage, imageType);
  pad.file = ExclusiveFile::create(kHyperPadName, explainWaitingForFile);
  // On failure the file handle is dropped, but pad.bytes keeps what was built.
  if (!pad.file || !pad.file->write(pad.bytes)) {
    pad.file.reset();
    return 0;
  }
  // A refused lock is only explained; the pad still counts as written and the function returns 1.
  if (pad.file->lockRefusal() != 0) explainFileNotLocked(kHyperPadName, pad.file->lockRefusal());
  return 1;
}

}  // namespace padload
