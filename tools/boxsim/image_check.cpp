/*
 * Checks a PAD image a box received the way its bootloader would, and compares it with the tool's
 * own image file. checkReceivedImage reads the layout with a 5-byte header, then tests type,
 * header id and each section id. The section ids are found by forEachSectionId, which
 * withIdsRewritten also uses to build the expected image when the tool was asked to rewrite ids.
 * readToolImageFile loads the tool's file once, and compareWithToolImage then matches its payload
 * against a received image.
 */
#include "image_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace boxsim {

namespace {

constexpr uint32_t kImageHeaderSize = 5;
constexpr size_t kHeaderIdOffset = 5;
constexpr uint8_t kStopTransferStart[4] = {0x00, 0x00, 0x01, 0x91};
constexpr size_t kStopTransferBlocksSize = 4 * 128;

// The payload is a chain of sections: a 48-byte header with the section's
// id at bytes 16..19 and its data length at bytes 32..35, then the data.
constexpr size_t kFirstSection = 9;
constexpr size_t kSectionHeaderSize = 48;
constexpr size_t kSectionId = 16;
constexpr size_t kSectionLength = 32;
constexpr size_t kSumSize = 4;

std::string hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Calls visit(offset of the section's id field) for every section, walking
// the chain the way the bootloader does: from the first payload byte, on
// by 48 + length while the next section starts before the byte sum. A
// field that would reach into the sum ends the walk.
template <typename Visit>
void forEachSectionId(std::span<const uint8_t> image, Visit visit) {
  // With no byte between the first payload byte and the sum there is no section; e.g. a 13-byte
  // image ends the walk at once.
  if (image.size() <= kFirstSection + kSumSize) return;
  const size_t end = image.size() - kSumSize;
  for (size_t start = kFirstSection; start < end;) {
    // Only ids whose four bytes all lie before the sum are visited.
    if (end - start < kSectionId + 4) return;
    visit(start + kSectionId);
    if (end - start < kSectionLength + 4) return;
    // Summed in 64 bits so a length field near 0xFFFFFFFF cannot wrap around; e.g. start 9 with
    // length 100 gives the next section at 157.
    const uint64_t next = uint64_t{start} + kSectionHeaderSize + padload::readBigEndian32(&image[start + kSectionLength]);
    // A next section that would begin at or after the sum ends the chain.
    if (next >= end) return;
    start = size_t(next);
  }
}

size_t firstDifference(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // If one span is a prefix of the other, the result is the prefix's length.
  return size_t(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}

}  // namespace

bool isStopTransfer(std::span<const uint8_t> data) {
  // True for 4 to 512 bytes that begin with the stop-transfer start.
  return data.size() <= kStopTransferBlocksSize && data.size() >= sizeof kStopTransferStart &&
         std::equal(std::begin(kStopTransferStart), std::end(kStopTransferStart), data.begin());
}

std::vector<uint8_t> withIdsRewritten(std::span<const uint8_t> image, uint32_t id) {
  std::vector<uint8_t> patched(image.begin(), image.end());
  // Too short to hold the header id at bytes 5..8: returned unchanged.
  if (patched.size() < kHeaderIdOffset + 4) return patched;
  padload::writeBigEndian32(&patched[kHeaderIdOffset], id);
  // The walk reads the unpatched image; the length fields it follows are not rewritten, so it
  // finds the same sections.
  forEachSectionId(image, [&](size_t at) { padload::writeBigEndian32(&patched[at], id); });
  return patched;
}

ImageVerdict checkReceivedImage(std::span<const uint8_t> data, const BoxModel& box,
                                std::span<const uint8_t> patchedFrom) {
  ImageVerdict verdict;
  verdict.layout = padload::inspectPadWithHeader(data, kImageHeaderSize);
  const padload::PadLayout& pad = verdict.layout;
  // The layout was rejected, yet the file is longer than 8 bytes and its stored sum differs from
  // the computed one.
  const bool onlySumDiffers = !pad.valid && pad.fileSize > 8 && pad.storedSum != pad.computedSum;
  if (onlySumDiffers && !patchedFrom.empty()) {
    const std::span<const uint8_t> received = data.first(pad.fileSize);
    // The id the box would take: the image's own for a box that takes any id, otherwise the box's
    // version code.
    const uint32_t boxId = box.anyImageId ? pad.id : box.version.code();
    const std::vector<uint8_t> expected = withIdsRewritten(patchedFrom, boxId);
    // Any difference, even one byte, rejects the image and reports the offset of the first one.
    if (!std::ranges::equal(received, expected)) {
      verdict.reason = "bad image: " + pad.problem + ", and it is not the image asked for with its ids rewritten"
                       " (first difference at offset " + std::to_string(firstDifference(received, expected)) + ")";
      return verdict;
    }
    verdict.idsPatched = true;
  } else if (!pad.valid) {
    verdict.reason = "bad image: " + pad.problem;
    return verdict;
  }
  // The length field ends the image here, and the XMODEM filler after it is dropped.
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
  forEachSectionId(verdict.image, [&](size_t at) {
    // Once one section has failed, later ones are not checked, so the reason names the first bad
    // section.
    if (!verdict.reason.empty()) return;
    const uint32_t id = padload::readBigEndian32(&verdict.image[at]);
    if (id != pad.id)
      verdict.reason = "section at offset " + std::to_string(at - kSectionId) + " has id " + hex32(id) +
                       ", image id is " + hex32(pad.id);
  });
  verdict.accepted = verdict.reason.empty();
  return verdict;
}

ToolImageFile readToolImageFile(const std::string& path) {
  ToolImageFile file;
  file.path = path;
  // Without a path the file stays empty with no error, and compareWithToolImage then returns
  // empty.
  if (path.empty()) return file;
  // A device or a pipe would never end; the tool refuses them too.
  std::error_code error;
  const bool regular = std::filesystem::is_regular_file(path, error);
  if (!regular) {
    // notRegular is set only when the check itself worked; a failed check leaves it false and
    // reports the error.
    file.notRegular = !error;
    file.error = error ? error.message() : "not a regular file";
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.error = std::strerror(errno);
    return file;
  }
  file.bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) file.error = "read failed";
  return file;
}

std::string compareWithToolImage(const ToolImageFile& file, std::span<const uint8_t> image) {
  if (file.path.empty()) return "";
  if (!file.error.empty()) return "cannot compare with the tool's file " + file.path + ": " + file.error;
  // The tool's file is read without the box's header, unlike the received image.
  const padload::PadLayout layout = padload::inspectPad(file.bytes);
  if (!layout.valid)
    return "cannot compare with the tool's file " + file.path + ": not a PAD image boxsim can read (" +
           layout.problem + ")";
  const std::span<const uint8_t> payload =
      std::span<const uint8_t>(file.bytes).subspan(layout.payloadOffset, layout.payloadLength);
  if (std::ranges::equal(payload, image)) return "";
  return "the image differs from the tool's file (" + std::to_string(image.size()) + " bytes against " +
         std::to_string(payload.size()) + ", first difference at " +
         std::to_string(firstDifference(image, payload)) + ")";
}

}  // namespace boxsim
