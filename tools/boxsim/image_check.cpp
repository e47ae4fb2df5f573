#include "image_check.h"

#include <algorithm>
#include <cstdio>

namespace boxsim {

namespace {

constexpr uint32_t kImageHeaderSize = 5;
constexpr uint8_t kStopTransferStart[4] = {0x00, 0x00, 0x01, 0x91};
constexpr size_t kStopTransferBlocksSize = 4 * 128;

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

}  // namespace

bool isStopTransfer(std::span<const uint8_t> data) {
  return data.size() <= kStopTransferBlocksSize && data.size() >= sizeof kStopTransferStart &&
         std::equal(std::begin(kStopTransferStart), std::end(kStopTransferStart), data.begin());
}

ImageVerdict checkReceivedImage(std::span<const uint8_t> data, const BoxModel& box) {
  ImageVerdict verdict;
  verdict.layout = padload::inspectPadWithHeader(data, kImageHeaderSize);
  const padload::PadLayout& pad = verdict.layout;
  if (!pad.valid) {
    verdict.reason = "bad image: " + pad.problem;
    return verdict;
  }
  if (pad.storedSum != pad.computedSum) {
    verdict.reason = "bad image checksum " + hex32(pad.storedSum) + ", computed " + hex32(pad.computedSum);
    return verdict;
  }
  verdict.image = data.first(pad.fileSize);
  if (!acceptsImageType(box, pad.type)) {
    char text[64];
    std::snprintf(text, sizeof text, "image type 0x%02x not accepted", pad.type);
    verdict.reason = text;
    return verdict;
  }
  if (!box.anyImageId && pad.id != box.version.code()) {
    verdict.reason = "wrong image id " + hex32(pad.id) + ", box is " + hex32(box.version.code());
    return verdict;
  }
  padload::forEachSection(verdict.image, [&](size_t offset) {
    if (!verdict.reason.empty()) return;
    uint32_t id = padload::readBigEndian32(&verdict.image[offset + padload::kSectionIdOffset]);
    if (id != pad.id)
      verdict.reason = "section at offset " + std::to_string(offset) + " has id " + hex32(id) + ", image id is " +
                       hex32(pad.id);
  });
  verdict.accepted = verdict.reason.empty();
  return verdict;
}

}  // namespace boxsim
