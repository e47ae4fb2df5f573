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

uint32_t idByteSum(uint32_t id) { return (id >> 24) + ((id >> 16) & 0xff) + ((id >> 8) & 0xff) + (id & 0xff); }

// With -x the tool writes the box's id into the header and into every
// section, and keeps the byte sum the image was built with. The sum covers
// the section id fields, so it is then off by the same amount for every
// section: sections x (byte sum of the old id - byte sum of the new one).
// The box takes such an image when some old id explains the difference.
bool sumOffByPatchedIds(std::span<const uint8_t> image, const padload::PadLayout& pad) {
  int64_t sections = 0;
  bool sameId = true;
  padload::forEachSection(image, [&](size_t offset) {
    ++sections;
    sameId = sameId && padload::readBigEndian32(&image[offset + padload::kSectionIdOffset]) == pad.id;
  });
  if (sections == 0 || !sameId) return false;
  const int64_t difference = int32_t(pad.storedSum - pad.computedSum);
  if (difference % sections != 0) return false;
  const int64_t oldIdSum = int64_t(idByteSum(pad.id)) + difference / sections;
  return oldIdSum >= 0 && oldIdSum <= 4 * 0xff;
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
  const bool onlySumDiffers = !pad.valid && pad.fileSize > 8 && pad.storedSum != pad.computedSum;
  if (onlySumDiffers && sumOffByPatchedIds(data.first(pad.fileSize), pad)) {
    verdict.idsPatched = true;
  } else if (!pad.valid) {
    verdict.reason = "bad image: " + pad.problem;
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
