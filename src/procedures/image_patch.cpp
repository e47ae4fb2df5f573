#include "procedures/image_patch.h"

#include <cstring>

#include "common/buffers.h"
#include "image/pad_format.h"
#include "platform/console/console.h"

namespace padload {

namespace {

constexpr size_t kHeaderIdOffset = 5;
constexpr size_t kHeaderIdEnd = kHeaderIdOffset + 4;

}  // namespace

int loadAndPatchImage(std::span<const uint8_t> image, uint32_t id, uint32_t& length) {
  // A cut-off copy would be sent as if it were the whole image.
  if (image.size() > kTransferBufferSize) {
    consolePrintf(Stream::Err, "Cannot patch the image: it has %zu bytes, more than the %zu bytes of the transfer buffer\n",
                  image.size(), kTransferBufferSize);
    return 1;
  }
  uint8_t* buffer = transferBuffer();
  std::memcpy(buffer, image.data(), image.size());
  length = static_cast<uint32_t>(image.size());

  const std::span<uint8_t> copy(buffer, image.size());
  // An image too short for the header's id field has no id to patch; the
  // section walk stays inside the image on its own.
  if (copy.size() >= kHeaderIdEnd) writeBigEndian32(copy.data() + kHeaderIdOffset, id);
  forEachSection(copy, [&](size_t section) { writeBigEndian32(copy.data() + section + kSectionIdOffset, id); });
  return 0;
}

}  // namespace padload
