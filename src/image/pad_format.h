#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace padload {

// PAD layout: 4-byte big-endian payload length L, a header of 0, 1 or 5
// bytes (type, then a 4-byte big-endian id), L payload bytes, and the 4-byte
// big-endian byte sum of the payload.

uint32_t readBigEndian32(const uint8_t* bytes);
void writeBigEndian32(uint8_t* bytes, uint32_t value);
// Sum of the bytes as unsigned values, wrapping modulo 2^32.
uint32_t byteSum(std::span<const uint8_t> bytes, uint32_t start = 0);

// What a PAD image in memory holds, and whether it is valid (and why not).
struct PadLayout {
  bool valid = false;
  std::string problem;        // empty when valid
  uint32_t payloadLength = 0; // L
  uint32_t headerSize = 0;    // H
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t storedSum = 0;
  uint32_t computedSum = 0;
  size_t payloadOffset = 0;   // 4 + H
  size_t fileSize = 0;        // 4 + H + L + 4
};

// A whole file: the header size follows from the file size.
PadLayout inspectPad(std::span<const uint8_t> file);
// A PAD image followed by filler (as received over XMODEM): the header size
// is given, the image's own length field decides where it ends.
PadLayout inspectPadWithHeader(std::span<const uint8_t> data, uint32_t headerSize);

// Builds a PAD image. headerSize is 0, 1 or 5.
std::vector<uint8_t> makePad(std::span<const uint8_t> payload, uint32_t headerSize, uint8_t type, uint32_t id);

// Sectioned payloads (the images of the XMODEM box generations): each section
// is a 48-byte header (id at bytes 16..19, data length at bytes 32..35, both
// big-endian) followed by its data.
inline constexpr size_t kSectionHeaderSize = 48;
inline constexpr size_t kSectionIdOffset = 16;
inline constexpr size_t kSectionLengthOffset = 32;

// A sample payload of sections carrying `id`, with the given data lengths;
// the data bytes are a deterministic pattern from `seed`.
std::vector<uint8_t> makeSectionedPayload(uint32_t id, std::span<const uint32_t> sectionLengths, uint32_t seed);

// Visits the start offset (within `file`) of every section of a PAD file
// with a 5-byte header. The chain starts at offset 9 (when the file has more
// than 13 bytes) and goes on at start + 48 + length while the next start lies
// before the trailing 4-byte sum. It never reaches outside the file: a section
// is visited only if its id field lies before the trailing sum, and its
// length is followed only if the length field does too.
void forEachSection(std::span<const uint8_t> file, const std::function<void(size_t sectionOffset)>& visit);

}  // namespace padload
