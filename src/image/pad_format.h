#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace padload {

// PAD layout: 4-byte big-endian payload length L, a header of 0, 1 or 5
// bytes (type, then a 4-byte big-endian id), L payload bytes, and the 4-byte
// big-endian byte sum of the payload.

uint32_t readBigEndian32(const uint8_t* bytes);
void writeBigEndian32(uint8_t* bytes, uint32_t value);
// Sum of the bytes as unsigned values, wrapping modulo 2^32.
uint32_t byteSum(std::span<const uint8_t> bytes, uint32_t start = 0);

// Sectioned payloads (the images of the XMODEM box generations): each section
// is a 48-byte header (id at bytes 16..19, data length at bytes 32..35, both
// big-endian) followed by its data.
inline constexpr size_t kSectionHeaderSize = 48;
inline constexpr size_t kSectionIdOffset = 16;
inline constexpr size_t kSectionLengthOffset = 32;

// Visits the start offset (within `file`) of every section of a PAD file
// with a 5-byte header. The chain starts at offset 9 (when the file has more
// than 13 bytes) and goes on at start + 48 + length while the next start lies
// before the trailing 4-byte sum. It never reaches outside the file: a section
// is visited only if its id field lies before the trailing sum, and its
// length is followed only if the length field does too.
void forEachSection(std::span<const uint8_t> file, const std::function<void(size_t sectionOffset)>& visit);

}  // namespace padload
