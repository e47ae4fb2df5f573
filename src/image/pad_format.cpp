#include "image/pad_format.h"

namespace padload {

namespace {
constexpr size_t kSumFieldSize = 4;
}  // namespace

uint32_t readBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

void writeBigEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

uint32_t byteSum(std::span<const uint8_t> bytes, uint32_t start) {
  uint32_t sum = start;
  for (uint8_t b : bytes) sum += b;
  return sum;
}

void forEachSection(std::span<const uint8_t> file, const std::function<void(size_t sectionOffset)>& visit) {
  constexpr size_t kFirstSection = 9;
  constexpr size_t kIdFieldEnd = kSectionIdOffset + 4;
  constexpr size_t kLengthFieldEnd = kSectionLengthOffset + 4;
  if (file.size() <= kFirstSection + kSumFieldSize) return;
  // Sections live between the 5-byte header and the trailing byte sum.
  const size_t end = file.size() - kSumFieldSize;
  size_t start = kFirstSection;
  while (start < end) {
    if (end - start < kIdFieldEnd) return;
    visit(start);
    if (end - start < kLengthFieldEnd) return;
    const uint32_t length = readBigEndian32(file.data() + start + kSectionLengthOffset);
    // The next start would be start + 48 + length; compare by distance so a
    // hostile length cannot wrap the offset around.
    if (uint64_t{kSectionHeaderSize} + length >= end - start) return;
    start += kSectionHeaderSize + length;
  }
}

}  // namespace padload
