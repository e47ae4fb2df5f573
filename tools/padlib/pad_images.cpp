/*
 * Reads and writes PAD images, laid out as a 4-byte big-endian payload length L, a header of H
 * bytes (0, 1 or 5), the payload, and a 4-byte big-endian byte sum of the payload. inspectPad
 * works out H from the file size, while inspectPadWithHeader is given H and ignores whatever
 * follows the image. Both first check the sizes and then hand over to decodeImage, which sets
 * either `valid` or `problem`. makePad builds the same layout in reverse, and makeSectionedPayload
 * makes repeatable sample payloads for it.
 */
#include "pad_images.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>

namespace padload {

namespace {

constexpr size_t kLengthFieldSize = 4;
constexpr size_t kSumFieldSize = 4;
constexpr size_t kFramingSize = kLengthFieldSize + kSumFieldSize;
// A PAD file is at most 4 GiB - 1 bytes: its sizes travel as 32-bit values.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFu;

// A header of 1 holds only the type byte; a header of 5 holds the type followed by a 32-bit
// big-endian id.
bool isValidHeaderSize(uint64_t headerSize) {
  return headerSize == 0 || headerSize == 1 || headerSize == 5;
}

template <typename... Args>
std::string format(const char* fmt, Args... args) {
  // snprintf truncates any message longer than 159 characters.
  char text[160];
  std::snprintf(text, sizeof text, fmt, args...);
  return text;
}

// Fills in header, payload and sum once the header size is known and the
// whole image (4 + H + L + 4 bytes) is known to lie inside `data`.
void decodeImage(std::span<const uint8_t> data, PadLayout& layout) {
  const uint8_t* header = data.data() + kLengthFieldSize;
  if (layout.headerSize >= 1) layout.type = header[0];
  if (layout.headerSize == 5) layout.id = readBigEndian32(header + 1);
  layout.payloadOffset = kLengthFieldSize + layout.headerSize;
  layout.fileSize = layout.payloadOffset + layout.payloadLength + kSumFieldSize;
  layout.computedSum = byteSum(data.subspan(layout.payloadOffset, layout.payloadLength));
  layout.storedSum = readBigEndian32(data.data() + layout.payloadOffset + layout.payloadLength);
  // Only inspectPadWithHeader can reach this case: for example, 8 given bytes with L=0 and H=0
  // give fileSize 8. inspectPad has already rejected files that short.
  if (layout.fileSize <= kFramingSize) {
    layout.problem = format("file of %zu bytes is too short (a PAD file has more than 8)", layout.fileSize);
  } else if (layout.storedSum != layout.computedSum) {
    layout.problem = format("byte sum 0x%08" PRIX32 " differs from stored 0x%08" PRIX32, layout.computedSum,
                            layout.storedSum);
  } else {
    layout.valid = true;
  }
}

}  // namespace

PadLayout inspectPad(std::span<const uint8_t> file) {
  PadLayout layout;
  const uint64_t size = file.size();
  if (size <= kFramingSize) {
    layout.problem = format("file of %zu bytes is too short (a PAD file has more than 8)", file.size());
    return layout;
  }
  if (size > kMaxFileSize) {
    layout.problem = format("file of %zu bytes is too large (at most 4 GiB - 1)", file.size());
    return layout;
  }
  layout.payloadLength = readBigEndian32(file.data());
  // The check happens in 64 bits, and size - 8 cannot underflow because size is known to be above
  // 8.
  if (layout.payloadLength > size - kFramingSize) {
    layout.problem = format("length field %" PRIu32 " exceeds the file's %zu bytes less 8", layout.payloadLength,
                            file.size());
    return layout;
  }
  // For example, a 100-byte file with L=87 gives H=5, with L=91 gives H=1 and with L=92 gives H=0,
  // while L=90 gives H=2, which is rejected.
  const uint64_t headerSize = size - kFramingSize - layout.payloadLength;
  if (!isValidHeaderSize(headerSize)) {
    layout.problem = format("header size %" PRIu64 " (file %zu bytes, length field %" PRIu32 ") is not 0, 1 or 5",
                            headerSize, file.size(), layout.payloadLength);
    return layout;
  }
  layout.headerSize = static_cast<uint32_t>(headerSize);
  decodeImage(file, layout);
  return layout;
}

PadLayout inspectPadWithHeader(std::span<const uint8_t> data, uint32_t headerSize) {
  PadLayout layout;
  if (!isValidHeaderSize(headerSize)) {
    layout.problem = format("header size %" PRIu32 " is not 0, 1 or 5", headerSize);
    return layout;
  }
  layout.headerSize = headerSize;
  if (data.size() < kLengthFieldSize) {
    layout.problem = format("%zu bytes hold no length field", data.size());
    return layout;
  }
  layout.payloadLength = readBigEndian32(data.data());
  // The sum is done in 64 bits so that a length field near 2^32 cannot wrap the total.
  const uint64_t imageSize = uint64_t{kFramingSize} + headerSize + layout.payloadLength;
  // Bytes past imageSize (the XMODEM filler) are never read.
  if (imageSize > data.size()) {
    layout.problem = format("image of %" PRIu64 " bytes (length field %" PRIu32 ", header %" PRIu32
                            ") is longer than the %zu bytes given",
                            imageSize, layout.payloadLength, headerSize, data.size());
    return layout;
  }
  decodeImage(data, layout);
  return layout;
}

std::vector<uint8_t> makePad(std::span<const uint8_t> payload, uint32_t headerSize, uint8_t type, uint32_t id) {
  if (!isValidHeaderSize(headerSize)) throw std::invalid_argument("PAD header size must be 0, 1 or 5");
  // This keeps the whole file within kMaxFileSize. The subtraction cannot underflow, because
  // headerSize is at most 5.
  if (payload.size() > kMaxFileSize - kFramingSize - headerSize)
    throw std::length_error("PAD payload too large");
  std::vector<uint8_t> file(kFramingSize + headerSize + payload.size());
  uint8_t* p = file.data();
  // The length field counts only the payload, not the header or the sum.
  writeBigEndian32(p, static_cast<uint32_t>(payload.size()));
  p += kLengthFieldSize;
  if (headerSize >= 1) *p = type;
  if (headerSize == 5) writeBigEndian32(p + 1, id);
  p += headerSize;
  std::copy(payload.begin(), payload.end(), p);
  // The sum covers the payload only, exactly as decodeImage recomputes it.
  writeBigEndian32(p + payload.size(), byteSum(payload));
  return file;
}

std::vector<uint8_t> makeSectionedPayload(uint32_t id, std::span<const uint32_t> sectionLengths, uint32_t seed) {
  size_t total = 0;
  for (uint32_t length : sectionLengths) total += kSectionHeaderSize + length;
  std::vector<uint8_t> payload;
  payload.reserve(total);
  // A small xorshift generator: the same seed gives the same bytes everywhere.
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  // Xorshift state stuck at 0 would yield 0 forever, so a seed that maps to 0 is moved to 1.
  if (state == 0) state = 1;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<uint8_t>(state >> 24);
  };
  for (uint32_t length : sectionLengths) {
    const size_t start = payload.size();
    // The section's header bytes are filled from the generator too; only the id and length fields
    // are overwritten next, so any other header bytes stay pseudo-random.
    for (size_t i = 0; i < kSectionHeaderSize + length; ++i) payload.push_back(next());
    writeBigEndian32(payload.data() + start + kSectionIdOffset, id);
    writeBigEndian32(payload.data() + start + kSectionLengthOffset, length);
  }
  return payload;
}

}  // namespace padload
