#include "image/hyper_pad.h"

#include "image/pad_format.h"
#include "messages/notes.h"

namespace padload {

std::vector<uint8_t> hyperPadBytes(std::span<const uint8_t> image, uint8_t imageType) {
  std::vector<uint8_t> bytes(4);
  writeBigEndian32(bytes.data(), static_cast<uint32_t>(image.size()));
  if (imageType != 0) bytes.push_back(imageType);
  bytes.insert(bytes.end(), image.begin(), image.end());
  const size_t sumAt = bytes.size();
  bytes.resize(sumAt + 4);
  writeBigEndian32(bytes.data() + sumAt, byteSum(image));
  return bytes;
}

int WriteHyperPad(std::span<const uint8_t> hyperImage, uint8_t imageType, HyperPad& pad) {
  pad.bytes = hyperPadBytes(hyperImage, imageType);
  pad.file = ExclusiveFile::create(kHyperPadName, explainWaitingForFile);
  if (!pad.file || !pad.file->write(pad.bytes)) {
    pad.file.reset();
    return 0;
  }
  if (pad.file->lockRefusal() != 0) explainFileNotLocked(kHyperPadName, pad.file->lockRefusal());
  return 1;
}

}  // namespace padload
